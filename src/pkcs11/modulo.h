// The PKCS#11 calling layer and the driver seam: a loaded driver library
// entered through its function list, the `modulo` seam over it, and the
// choice of the first driver that sees a token.
//
// Internal to the token component (and its tests).
#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comun/bytes.h"
#include "comun/error.h"
#include "pkcs11/objetos.h"

namespace sellomar::pkcs11 {

// The standard name of a return value ("CKR_PIN_INCORRECT"); empty when the
// code has no name.
std::string NombreCKR(CK_RV rv);

// The one place where a return value becomes an error:
// "pkcs11: 0xA0: CKR_PIN_INCORRECT".
Error ErrorPKCS11(CK_RV rv);

// Label and manufacturer of a token, blank padding removed.
struct InfoToken {
  std::string label;
  std::string manufacturer;
};

// Text of a blank-padded PKCS#11 field: only trailing spaces are removed.
std::string SinBlancosFinales(const unsigned char* campo, size_t n);

// One loaded driver library and its function list. Move-only. The library is
// unloaded once (by Destroy or the destructor), and a module initialized
// through Initialize is finalized once (by Finalize or, when nobody did, by
// the destructor) before the library goes away.
class Contexto : public objetos {
 public:
  // Takes ownership of `biblioteca` (a dlopen handle; may be null when the
  // function list does not come from a library of our own). `funciones` must
  // stay valid while the context lives.
  Contexto(void* biblioteca, CK_FUNCTION_LIST* funciones);
  ~Contexto() override;
  Contexto(Contexto&& otro) noexcept;
  Contexto& operator=(Contexto&& otro) noexcept;
  Contexto(const Contexto&) = delete;
  Contexto& operator=(const Contexto&) = delete;

  // Loads the library with lazy binding and calls its C_GetFunctionList once.
  // Absent when it cannot be loaded, lacks that symbol or gives no list.
  static std::optional<Contexto> Cargar(const std::string& ruta);

  // C_Initialize with no mutex callbacks and CKF_OS_LOCKING_OK.
  Resultado<> Initialize();
  // C_Finalize(NULL_PTR). Only once per successful Initialize.
  Resultado<> Finalize();
  // Unloads the library (idempotent); finalizes first when still initialized.
  void Destroy();

  Resultado<std::vector<CK_SLOT_ID>> GetSlotList(bool tokenPresente);
  Resultado<InfoToken> GetTokenInfo(CK_SLOT_ID slot);
  Resultado<CK_SESSION_HANDLE> OpenSession(CK_SLOT_ID slot, CK_FLAGS flags);
  Resultado<> CloseSession(CK_SESSION_HANDLE s);
  // The driver's own return value: the caller tells the codes apart.
  // An empty PIN goes as NULL_PTR, 0.
  CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE usuario, CK_UTF8CHAR* pin, CK_ULONG largo);
  Resultado<> Logout(CK_SESSION_HANDLE s);
  Resultado<> SignInit(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mecanismo, CK_OBJECT_HANDLE clave);
  // C_Sign twice: the length, then the signature.
  Resultado<Bytes> Sign(CK_SESSION_HANDLE s, const Bytes& datos);

  // objetos
  Resultado<std::pair<std::vector<CK_OBJECT_HANDLE>, bool>> FindObjects(CK_SESSION_HANDLE s,
                                                                        CK_ULONG maximo) override;
  Resultado<> FindObjectsFinal(CK_SESSION_HANDLE s) override;
  Resultado<> FindObjectsInit(CK_SESSION_HANDLE s, const std::vector<Atributo>& plantilla) override;
  Resultado<std::vector<Atributo>> GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                                     const std::vector<Atributo>& plantilla) override;

  bool cargado() const { return f_ != nullptr; }

 private:
  void* lib_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool inicializado_ = false;
};

// The seam over one loaded driver, so that drivers can be simulated.
class modulo {
 public:
  virtual ~modulo() = default;
  virtual void Destroy() = 0;
  virtual Resultado<> Finalize() = 0;
  virtual Resultado<std::vector<CK_SLOT_ID>> GetSlotList(bool tokenPresente) = 0;
  virtual Resultado<InfoToken> GetTokenInfo(CK_SLOT_ID slot) = 0;
  virtual Resultado<> Initialize() = 0;
  virtual Resultado<CK_SESSION_HANDLE> OpenSession(CK_SLOT_ID slot, CK_FLAGS flags) = 0;
};

// Gives a loaded driver context the `modulo` seam; holds the context only.
class ctxModulo final : public modulo {
 public:
  explicit ctxModulo(Contexto ctx) : ctx_(std::move(ctx)) {}
  void Destroy() override { ctx_.Destroy(); }
  Resultado<> Finalize() override { return ctx_.Finalize(); }
  Resultado<std::vector<CK_SLOT_ID>> GetSlotList(bool p) override { return ctx_.GetSlotList(p); }
  Resultado<InfoToken> GetTokenInfo(CK_SLOT_ID s) override { return ctx_.GetTokenInfo(s); }
  Resultado<> Initialize() override { return ctx_.Initialize(); }
  Resultado<CK_SESSION_HANDLE> OpenSession(CK_SLOT_ID s, CK_FLAGS f) override {
    return ctx_.OpenSession(s, f);
  }
  Contexto& ctx() { return ctx_; }

 private:
  Contexto ctx_;
};

using Cargador = std::function<std::unique_ptr<modulo>(const std::string& ruta)>;

// The result of a successful driver choice.
struct eleccion {
  std::string ruta;
  std::unique_ptr<modulo> mod;  // loaded and initialized
  InfoToken info;
  CK_SESSION_HANDLE session = 0;
};

// The built-in driver list, in the order it is tried.
const std::vector<std::string>& driversConocidos();

// Loads a driver library; absent when it is not installed.
std::unique_ptr<modulo> cargarModulo(const std::string& ruta);

// The first driver of `rutas` that loads, initializes and opens a session on
// a token. Every other driver is finalized (when initialized) and unloaded.
Resultado<eleccion> elegirDriver(const std::vector<std::string>& rutas, const Cargador& cargar);

// First slot with a token: its information and a new session.
Resultado<eleccion> abrirToken(const std::string& ruta, modulo& mod);

// File names of the paths, joined with ", ".
std::string nombres(const std::vector<std::string>& rutas);

}  // namespace sellomar::pkcs11
