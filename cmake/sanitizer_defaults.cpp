// Run-time defaults of the sanitizers, linked into every executable of a sanitizer build
// (the tests, the tool and the simulator that end-to-end tests start): the first report
// ends the program with a failure status. Environment variables (ASAN_OPTIONS, ...) still
// override them.

extern "C" {

const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:"
         "detect_stack_use_after_return=1";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
}
