#pragma once

// Secrets that systemd hands to the service as credentials (LoadCredential=), so that they are
// neither in the command line nor in the environment.

#include <optional>
#include <string>
#include <string_view>

#include <vornakell/api/error.h>

namespace vornakell {

// The credential `name`: the file of that name in $CREDENTIALS_DIRECTORY, without one trailing
// line feed. None when the variable is unset or empty or the file does not exist; an error when
// it exists but cannot be read.
[[nodiscard]] api::Result<std::optional<std::string>> Credential(std::string_view name);

// The file of the credential `name`, as Credential reads it.
[[nodiscard]] std::string CredentialFile(std::string_view name);

}  // namespace vornakell
