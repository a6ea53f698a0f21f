// One agent per signing session: the run holds a lock on its session, and one
// on the token, from before anything is sent until it ends. The locks are
// flock(2) locks on files of the user's own, so they die with the process.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "comun/descriptor.h"
#include "comun/error.h"

namespace sellomar::app {

// Another agent is signing this very session: this one must leave without
// telling the server anything.
extern const Error ErrFirmaEnCurso;  // "Ya hay una firma en curso para esta sesión."
// Another agent kept the token busy for longer than this one waits.
extern const Error ErrTokenOcupado;

// The locks of one run, released when the value goes.
class CerrojosDeFirma {
 public:
  CerrojosDeFirma() = default;
  ~CerrojosDeFirma();
  CerrojosDeFirma(CerrojosDeFirma&&) = default;
  CerrojosDeFirma& operator=(CerrojosDeFirma&&) = default;
  CerrojosDeFirma(const CerrojosDeFirma&) = delete;
  CerrojosDeFirma& operator=(const CerrojosDeFirma&) = delete;

 private:
  friend Resultado<CerrojosDeFirma> TomarCerrojos(const std::string&, const std::string&,
                                                  std::chrono::milliseconds,
                                                  const std::function<bool()>&);
  std::string rutaSesion_;
  Descriptor sesion_;
  Descriptor token_;
};

// The lock files of session `sesion` in `carpeta` (a folder of the user's
// own). The session's lock is taken at once or not at all (ErrFirmaEnCurso);
// the token's is waited for up to `espera` (ErrTokenOcupado), and the wait
// ends early with the signal's error when `interrumpido` answers true. A lock
// file that cannot be opened as the user's own is no reason to stop: that
// lock is left out and the error says why only in the log.
Resultado<CerrojosDeFirma> TomarCerrojos(const std::string& carpeta, const std::string& sesion,
                                         std::chrono::milliseconds espera,
                                         const std::function<bool()>& interrumpido);

// The file name of a session's lock (the session's text never reaches a path).
std::string nombreDelCerrojo(const std::string& sesion);

}  // namespace sellomar::app
