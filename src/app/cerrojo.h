// One agent per signing session: the run holds a lock on its session, and one
// on the token, from before anything is sent until it ends. The locks are
// POSIX record locks on files of the user's own in a folder only the user
// may write to: they die with the process, a child that a driver forks does
// not inherit them, and the files go when the run ends.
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

// One lock file held by this process.
struct ArchivoDeCerrojo {
  std::string ruta;
  Descriptor fd;
};

// The locks of one run, released (and their files removed) when the value goes.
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
  // Let go token first, then session (the reverse of the taking).
  ArchivoDeCerrojo sesion_;
  ArchivoDeCerrojo token_;
};

// The lock files of session `sesion` in `carpeta` (a folder only this user
// may write to: see CarpetaPrivada). The session's lock is taken at once or
// not at all (ErrFirmaEnCurso); the token's is waited for up to `espera`
// (ErrTokenOcupado), and the wait ends early with the signal's error when
// `interrumpido` answers true. A lock file that cannot be opened as the
// user's own is no reason to stop: that lock is left out and the error says
// why only in the log. Within one process the locks never exclude each other
// (a record lock belongs to the process): only another process waits.
Resultado<CerrojosDeFirma> TomarCerrojos(const std::string& carpeta, const std::string& sesion,
                                         std::chrono::milliseconds espera,
                                         const std::function<bool()>& interrumpido);

// The file name of a session's lock (the session's text never reaches a path).
std::string nombreDelCerrojo(const std::string& sesion);

// True when `ruta` is a folder (not a link to one) that this user owns and
// that neither its group nor others may write to: nobody else can create,
// remove or replace a file in it.
bool CarpetaPrivada(const std::string& ruta);

// The user's private folder inside a folder that others may share (TMPDIR,
// /tmp): "sellomar-<uid>", made 0700 when missing. A name taken by something
// that is not such a folder (another user's folder or file, a link) is
// passed over for the next of a few fixed names, the same in every run.
// Empty when none can be had.
std::string CarpetaPropiaEn(const std::string& compartida);

}  // namespace sellomar::app
