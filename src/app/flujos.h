// The signing flows and their pieces.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/corrida.h"
#include "comun/error.h"
#include "pkcs11/token.h"
#include "storage/servlet.h"
#include "ui/ui.h"
#include "uri/parse.h"

namespace sellomar::app {

// Told by the PIN loop when it gives up: a reason for the log and the control
// word a batch sends for its own session.
using CancelCallback = std::function<void(const std::string& razon, const std::string& palabra)>;

inline constexpr int kMaxIntentosPIN = 3;

// Runs `f` when the scope ends, on every way out: the flows close the token
// (and a batch its progress reporter) this way, after everything else.
template <class F>
class AlSalir {
 public:
  explicit AlSalir(F f) : f_(std::move(f)) {}
  AlSalir(const AlSalir&) = delete;
  AlSalir& operator=(const AlSalir&) = delete;
  ~AlSalir() { f_(); }

 private:
  F f_;
};

ui::PINDialogInfo dialogoDeToken(const pkcs11::TokenInfo& token, long documentos,
                                 const std::string& servidor);

// Asks for the PIN and logs in, at most three times. On every failure the
// callback is called exactly once before the error is returned.
Resultado<> pedirPINYLoguear(pkcs11::Token& token, const CancelCallback& cancelar,
                             ui::PINDialogInfo info);

// Signs every digest on the token, in order; all or nothing.
Resultado<std::vector<storage::FirmaItem>> firmarDigests(
    pkcs11::Token& token, const std::vector<storage::DigestItem>& digests,
    const std::function<void(long)>& progreso);

Resultado<> handleSign(const Corrida& corrida, const uri::Params& p);
Resultado<> handleBatch(const Corrida& corrida, const uri::Params& p);
void cancelarTandaEntera(const storage::Cliente& cliente, const uri::Params& p,
                         const storage::Manifest& m, const std::string& razon,
                         const std::string& palabra);

}  // namespace sellomar::app
