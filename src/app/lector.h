// What the PIN loop needs from real tokens beyond a typed PIN: the login on a
// reader with its own keypad, and the line that states the PIN lengths the
// token accepts.
#pragma once

#include <string>

#include "comun/error.h"
#include "pkcs11/token.h"
#include "ui/ui.h"

namespace sellomar::app {

// C_Login without a PIN on its own thread while the reader dialog is shown;
// the dialog closes when the login returns, and its result is returned. When
// the user cancels first: ui::ErrCancelado (marked ui::ErrInterrumpido when
// `interrumpido` closed the dialog), once the login thread has ended (the
// token is never closed under a running login); a login that does not end
// within the grace is abandoned as a signal's would be (Abandonable).
Resultado<> loguearEnLector(pkcs11::Token& token, const ui::PINDialogInfo& info,
                            const ui::Interrupcion& interrumpido);

// "El PIN debe tener entre 4 y 8 caracteres." (the token's bounds).
std::string lineaDeLargo(const pkcs11::EstadoPIN& estado);

}  // namespace sellomar::app
