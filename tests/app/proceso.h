// Runs a program as a child process for the tests: extra environment, no
// controlling terminal, standard output and error captured.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sellomar::prueba {

struct SalidaProceso {
  int estado = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// `entorno` entries replace or add variables; an empty value removes one.
SalidaProceso Ejecutar(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& entorno = {},
                       int limiteSegundos = 600);

// The process's environment with `entorno` applied as Ejecutar applies it, as
// "NAME=value" texts for execve.
std::vector<std::string> EntornoCon(const std::map<std::string, std::string>& entorno);

std::string LeerArchivo(const std::string& ruta);

// The demo's SoftHSM token (tools/provisionar_token.sh) in `carpeta`, its
// configuration at carpeta + "/softhsm2.conf"; `opcion`, when given, goes to
// the script (such as "--pin-en-cada-firma"). False when the script failed.
bool ProvisionarToken(const std::string& carpeta, const std::string& opcion = "");

// Where the log lands below a home folder when XDG_STATE_HOME is unset.
#ifdef __APPLE__
inline constexpr const char* kLogBajoHome = "/Library/Logs/Sellomar/sellomar.log";
#else
inline constexpr const char* kLogBajoHome = "/.local/state/sellomar/sellomar.log";
#endif

// A fresh folder under the build tree, removed by the destructor.
class CarpetaTemporal {
 public:
  CarpetaTemporal();
  ~CarpetaTemporal();
  CarpetaTemporal(const CarpetaTemporal&) = delete;
  CarpetaTemporal& operator=(const CarpetaTemporal&) = delete;
  const std::string& ruta() const { return ruta_; }

 private:
  std::string ruta_;
};

}  // namespace sellomar::prueba
