// The files the agent writes in folders that others might share (the log,
// the support report, the run locks): opened so that nobody else's file,
// link or pipe can stand in for them.
#pragma once

#include <string>

#include "comun/descriptor.h"
#include "comun/error.h"

namespace sellomar::app {

// The object at the path is not a regular file of this user: a symbolic
// link, a FIFO, a folder, a device, or a file another user owns.
extern const Error ErrNoEsArchivoPropio;

enum class Apertura {
  Agregar,    // writes at the end; created 0644
  Reemplazar, // emptied, but only after the checks; created 0644
  Cerrojo,    // read and write, untouched; created 0600
};

// Opens (creating when missing) `ruta` as this user's own regular file:
// never through a final symbolic link, never waiting on a FIFO, and only when
// the object opened is a regular file whose owner is the effective user
// (ErrNoEsArchivoPropio otherwise). The descriptor closes on exec.
Resultado<Descriptor> AbrirArchivoPropio(const std::string& ruta, Apertura modo);

}  // namespace sellomar::app
