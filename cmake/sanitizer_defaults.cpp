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

// Third-party code only. The test servers' HTTP library (libcpp-httplib.so) is not
// instrumented, so TSan cannot see its own synchronisation: its worker threads appear to
// race in memcpy/memcmp called from the library on memory that the library allocated.
// Interceptors called from that library are ignored; our handlers are still checked.
const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
}
