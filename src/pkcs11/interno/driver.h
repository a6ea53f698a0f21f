// The PKCS#11 calling layer. A driver is entered only through its function
// list: `Driver` owns one list (and the library that gave it), `Sesion` one
// open session on it, `Busqueda` one object search. Every call goes through
// one private wrapper that refuses work while the module is not initialized,
// and every return value becomes an error in one place (ErrorPKCS11).
//
// Internal to the token component (and its tests).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/bytes.h"
#include "comun/error.h"

namespace sellomar::pkcs11 {

// The standard name of a return value ("CKR_PIN_INCORRECT"); empty when the
// code has no name.
std::string NombreCKR(CK_RV rv);

// The codes with which a driver says the token is gone: CKR_DEVICE_REMOVED,
// CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_ERROR, CKR_SESSION_HANDLE_INVALID.
bool Desconexion(CK_RV rv);

// A mark for the codes with which a driver may be saying that the token went
// away, or may not (CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED): the slot decides.
extern const Error ErrQuizasDesconectado;

// A mark for a count or a length from a driver that cannot be true (more slots
// than kMaxSlots, a value longer than kMaxAtributo, more objects or a longer
// signature than the room given): the driver failed.
extern const Error ErrValorImposible;

// The one place where a return value becomes an error:
// "pkcs11: 0xA0: CKR_PIN_INCORRECT" (the message stays the driver's). The
// codes the program acts on are also recognised by a sentinel:
// CKR_PIN_INCORRECT as ErrPINIncorrecto, CKR_PIN_LOCKED as ErrTokenBloqueado,
// CKR_PIN_LEN_RANGE as ErrLargoDelPIN, those of Desconexion as
// ErrTokenDesconectado, CKR_GENERAL_ERROR and CKR_FUNCTION_FAILED as
// ErrQuizasDesconectado.
Error ErrorPKCS11(CK_RV rv);

// What a driver may report before it is believed. A count or a length above
// these is a driver error, not something to allocate for.
inline constexpr CK_ULONG kMaxSlots = 1024;
// Any attribute value: a certificate (the largest value read) with a long
// chain of extensions stays far below 128 KiB.
inline constexpr CK_ULONG kMaxAtributo = CK_ULONG{128} * 1024;
// A signature when the key's size is not known: RSA-8192.
inline constexpr size_t kMaxFirma = 1024;

// Runs `f` and ends any exception it lets out (an allocation that failed in
// spite of the bounds above) as a failure of `paso`: nothing is thrown out of
// the component.
template <class F>
auto SinExcepciones(std::string_view paso, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fallo(Error(std::string(paso) + ": error interno: " + e.what()));
  } catch (...) {
    return Fallo(Error(std::string(paso) + ": error interno"));
  }
}

// Text of a blank-padded PKCS#11 field: only trailing spaces are removed.
std::string SinBlancosFinales(const unsigned char* campo, size_t n);

// A PKCS#11 attribute: its type and its raw value. In a template to read, a
// non-empty value is the first buffer offered for it.
struct Atributo {
  CK_ATTRIBUTE_TYPE tipo = 0;
  Bytes valor;
};

// An attribute holding a CK_ULONG (as CKA_CLASS does), in the machine's layout.
Atributo AtributoULong(CK_ATTRIBUTE_TYPE tipo, CK_ULONG v);

// What C_GetTokenInfo says of a token: label and manufacturer without their
// blank padding, its flags and the PIN lengths it accepts.
struct DescripcionDelToken {
  std::string label;
  std::string manufacturer;
  CK_FLAGS flags = 0;
  CK_ULONG minPin = 0;
  CK_ULONG maxPin = 0;
  std::string serie;  // serialNumber, trailing spaces removed
};

class Sesion;

// One driver's function list, and the library it came from. Always held by
// shared_ptr (sessions keep their driver alive). The module is finalized at
// most once per successful Initialize and the library unloaded once, by
// Descargar or the destructor; afterwards every call is refused.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // `descargar` unloads what provides `funciones` (may be empty); it runs
  // once, after the module was finalized.
  Driver(CK_FUNCTION_LIST* funciones, std::function<void()> descargar);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Loads the library with lazy binding and calls its C_GetFunctionList once.
  // Null when it cannot be loaded, lacks that symbol or gives no list.
  static std::shared_ptr<Driver> Cargar(const std::string& ruta);

  // The library's path; empty for a function list handed over directly.
  const std::string& ruta() const { return ruta_; }

  // C_Initialize with no mutex callbacks and CKF_OS_LOCKING_OK.
  Resultado<> Initialize();
  // C_Finalize(NULL_PTR), once per successful Initialize.
  Resultado<> Finalize();
  // Finalizes when still initialized, then unloads. Idempotent.
  void Descargar() noexcept;
  bool inicializado() const { return inicializado_; }

  // At most kMaxSlots; a driver that reports more fails.
  Resultado<std::vector<CK_SLOT_ID>> GetSlotList(bool tokenPresente);
  Resultado<DescripcionDelToken> GetTokenInfo(CK_SLOT_ID slot);
  // Whether the slot holds a token (C_GetSlotInfo's CKF_TOKEN_PRESENT). A slot
  // the driver no longer knows, or that answers with a code of Desconexion,
  // holds none.
  Resultado<bool> TokenPresente(CK_SLOT_ID slot);
  // The slot's description (C_GetSlotInfo): for a card, its reader's name.
  Resultado<std::string> DescripcionDeRanura(CK_SLOT_ID slot);
  // C_WaitForSlotEvent with CKF_DONT_BLOCK.
  enum class Evento { Ninguno, Hubo, NoSoportado };
  Evento HayEvento();
  Resultado<Sesion> OpenSession(CK_SLOT_ID slot, CK_FLAGS flags);

 private:
  friend class Sesion;
  friend class Busqueda;

  // While it lives, the calling thread's Seguimiento (if any) shows the call.
  class Marca {
   public:
    Marca(const std::string& ruta, const char* funcion);
    ~Marca();
    Marca(const Marca&) = delete;
    Marca& operator=(const Marca&) = delete;
  };
  // The standard name of the function list's member at that offset.
  static const char* nombreDeFuncion(size_t desplazamiento);
  template <class F>
  static const char* nombreDe(F CK_FUNCTION_LIST::*funcion) {
    static const CK_FUNCTION_LIST modelo{};
    const auto* base = reinterpret_cast<const char*>(&modelo);
    return nombreDeFuncion(static_cast<size_t>(reinterpret_cast<const char*>(&(modelo.*funcion)) - base));
  }

  // The one way into the driver after C_Initialize: CKR_CRYPTOKI_NOT_INITIALIZED
  // unless the module is initialized, the driver's answer otherwise.
  template <class F, class... A>
  CK_RV llamar(F CK_FUNCTION_LIST::*funcion, A... args) const {
    if (f_ == nullptr || !inicializado_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const Marca marca(ruta_, nombreDe(funcion));
    return (f_->*funcion)(args...);
  }
  // The same, with the answer made a result.
  template <class F, class... A>
  Resultado<> comprobar(F CK_FUNCTION_LIST::*funcion, A... args) const {
    const CK_RV rv = llamar(funcion, args...);
    if (rv == CKR_OK) return {};
    return Fallo(ErrorPKCS11(rv));
  }

  CK_FUNCTION_LIST* f_ = nullptr;
  std::function<void()> descargar_;
  std::string ruta_;
  bool inicializado_ = false;
};

// One open session. Move-only; logs out and closes (results ignored) once,
// by Cerrar or the destructor.
class Sesion {
 public:
  Sesion() = default;
  Sesion(std::shared_ptr<Driver> driver, CK_SESSION_HANDLE h) : driver_(std::move(driver)), h_(h) {}
  ~Sesion() { Cerrar(); }
  Sesion(Sesion&& otra) noexcept
      : driver_(std::exchange(otra.driver_, nullptr)), h_(std::exchange(otra.h_, CK_INVALID_HANDLE)) {}
  Sesion& operator=(Sesion&& otra) noexcept;
  Sesion(const Sesion&) = delete;
  Sesion& operator=(const Sesion&) = delete;

  bool abierta() const { return driver_ != nullptr; }
  CK_SESSION_HANDLE handle() const { return h_; }

  // C_Login; the error tells the codes apart by sentinel (ErrorPKCS11). An
  // empty PIN goes as NULL_PTR, 0.
  Resultado<> Login(CK_USER_TYPE usuario, CK_UTF8CHAR* pin, CK_ULONG largo);
  Resultado<> Logout();
  Resultado<> SignInit(CK_MECHANISM_TYPE mecanismo, CK_OBJECT_HANDLE clave);
  // C_Sign once, into a buffer of `largo` bytes (an RSA signature is as long
  // as the key's modulus). A driver that asks for more, or reports more
  // written, fails.
  Resultado<Bytes> Sign(const Bytes& datos, size_t largo);
  // The template's types with their values. One call when every value fits
  // the first buffer its entry offers; otherwise the lengths are asked, each
  // bounded by kMaxAtributo, and the values read. A type the object does not
  // have, or hides, gives an empty value. When the driver refuses one type of
  // several, each is read alone.
  Resultado<std::vector<Atributo>> GetAttributeValue(CK_OBJECT_HANDLE o,
                                                     const std::vector<Atributo>& plantilla);

  // C_Logout, then C_CloseSession; results ignored.
  void Cerrar() noexcept;

 private:
  friend class Busqueda;
  // One template, read whole (see GetAttributeValue).
  Resultado<std::vector<Atributo>> leerJuntos(CK_OBJECT_HANDLE o, const std::vector<Atributo>& plantilla);
  std::shared_ptr<Driver> driver_;
  CK_SESSION_HANDLE h_ = CK_INVALID_HANDLE;
};

// One object search on a session; C_FindObjectsFinal ends it once, when the
// search is destroyed. A search whose C_FindObjectsInit failed never exists.
class Busqueda {
 public:
  static Resultado<Busqueda> Iniciar(Sesion& s, const std::vector<Atributo>& plantilla);
  ~Busqueda();
  Busqueda(Busqueda&& otra) noexcept : sesion_(std::exchange(otra.sesion_, nullptr)) {}
  Busqueda& operator=(Busqueda&&) = delete;
  Busqueda(const Busqueda&) = delete;
  Busqueda& operator=(const Busqueda&) = delete;

  // C_FindObjects for up to `maximo` handles; none means the search is done. A
  // driver that reports more than `maximo` fails.
  Resultado<std::vector<CK_OBJECT_HANDLE>> Siguientes(CK_ULONG maximo);

 private:
  explicit Busqueda(Sesion* s) : sesion_(s) {}
  Sesion* sesion_;
};

}  // namespace sellomar::pkcs11
