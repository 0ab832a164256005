#pragma once

#include <string>
#include <vector>

namespace bridge::win32 {

// The three `reg` runs that register the quorvelin:// scheme for the current
// user, each as its argument list, opening links with `executablePath`.
[[nodiscard]] std::vector<std::vector<std::u16string>>
urlSchemeRegistration(const std::u16string &executablePath);

} // namespace bridge::win32
