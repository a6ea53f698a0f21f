// Settings fixed when the program is built (CMake cache variables). The
// production binary and each test binary link their own values.
#pragma once

#include <string>
#include <vector>

namespace sellomar::config {

// PKCS#11 driver libraries, tried in this order.
const std::vector<std::string>& DriversConocidos();

// The built-in authorized server hosts: the product's eight server names
// followed by "localhost" and "127.0.0.1".
const std::vector<std::string>& HostsIncorporados();

// The installation's authorized hosts file.
const std::string& ArchivoHosts();

// The log file's folder, relative to the home folder.
const std::string& CarpetaDelLog();

// The folder of the program's own modules (the GTK bridge), relative to the
// installation prefix; empty where there are none.
const std::string& CarpetaDeModulos();

// A CA file that the HTTP client trusts instead of the system store. Always
// empty in production builds; only test builds set it.
const std::string& CAdePrueba();

}  // namespace sellomar::config
