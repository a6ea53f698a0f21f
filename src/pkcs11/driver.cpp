/*
 * Wraps a PKCS#11 library loaded with dlopen: codes become errors that callers can tell apart, and
 * lengths and counts the library reports are checked before they size a result. Control runs from
 * loading and initializing the driver to opening a session on a slot, then to login, attribute
 * reads, searches and signatures on that session. A session shares ownership of its driver, so the
 * library stays loaded while one is open, while a search only points at its session. Unloading
 * finalizes first, then drops the function list, then closes the library. Apart from this, a
 * thread can register a tracker that records which driver function it is inside, for another
 * thread to read.
 */
#include "driver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "pkcs11/errores.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

namespace {

struct NombreRV {
  CK_RV rv;
  const char* nombre;
};

// Every return value named by the standard (versions 2.40 and 3.0), by value.
constexpr NombreRV kNombres[] = {
    {0x000, "CKR_OK"},
    {0x001, "CKR_CANCEL"},
    {0x002, "CKR_HOST_MEMORY"},
    {0x003, "CKR_SLOT_ID_INVALID"},
    {0x005, "CKR_GENERAL_ERROR"},
    {0x006, "CKR_FUNCTION_FAILED"},
    {0x007, "CKR_ARGUMENTS_BAD"},
    {0x008, "CKR_NO_EVENT"},
    {0x009, "CKR_NEED_TO_CREATE_THREADS"},
    {0x00A, "CKR_CANT_LOCK"},
    {0x010, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x011, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x012, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x013, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x01B, "CKR_ACTION_PROHIBITED"},
    {0x020, "CKR_DATA_INVALID"},
    {0x021, "CKR_DATA_LEN_RANGE"},
    {0x030, "CKR_DEVICE_ERROR"},
    {0x031, "CKR_DEVICE_MEMORY"},
    {0x032, "CKR_DEVICE_REMOVED"},
    {0x040, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x041, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x042, "CKR_AEAD_DECRYPT_FAILED"},
    {0x050, "CKR_FUNCTION_CANCELED"},
    {0x051, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x054, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x060, "CKR_KEY_HANDLE_INVALID"},
    {0x062, "CKR_KEY_SIZE_RANGE"},
    {0x063, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x064, "CKR_KEY_NOT_NEEDED"},
    {0x065, "CKR_KEY_CHANGED"},
    {0x066, "CKR_KEY_NEEDED"},
    {0x067, "CKR_KEY_INDIGESTIBLE"},
    {0x068, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x069, "CKR_KEY_NOT_WRAPPABLE"},
    {0x06A, "CKR_KEY_UNEXTRACTABLE"},
    {0x070, "CKR_MECHANISM_INVALID"},
    {0x071, "CKR_MECHANISM_PARAM_INVALID"},
    {0x082, "CKR_OBJECT_HANDLE_INVALID"},
    {0x090, "CKR_OPERATION_ACTIVE"},
    {0x091, "CKR_OPERATION_NOT_INITIALIZED"},
    {0x0A0, "CKR_PIN_INCORRECT"},
    {0x0A1, "CKR_PIN_INVALID"},
    {0x0A2, "CKR_PIN_LEN_RANGE"},
    {0x0A3, "CKR_PIN_EXPIRED"},
    {0x0A4, "CKR_PIN_LOCKED"},
    {0x0B0, "CKR_SESSION_CLOSED"},
    {0x0B1, "CKR_SESSION_COUNT"},
    {0x0B3, "CKR_SESSION_HANDLE_INVALID"},
    {0x0B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0x0B5, "CKR_SESSION_READ_ONLY"},
    {0x0B6, "CKR_SESSION_EXISTS"},
    {0x0B7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0x0B8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0x0C0, "CKR_SIGNATURE_INVALID"},
    {0x0C1, "CKR_SIGNATURE_LEN_RANGE"},
    {0x0D0, "CKR_TEMPLATE_INCOMPLETE"},
    {0x0D1, "CKR_TEMPLATE_INCONSISTENT"},
    {0x0E0, "CKR_TOKEN_NOT_PRESENT"},
    {0x0E1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0x0E2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0x0F0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0x0F1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0x0F2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x140, "CKR_CURVE_NOT_SUPPORTED"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x1B0, "CKR_NEW_PIN_MODE"},
    {0x1B1, "CKR_NEXT_OTP"},
    {0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1B6, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x1B7, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1B8, "CKR_PIN_TOO_WEAK"},
    {0x1B9, "CKR_PUBLIC_KEY_INVALID"},
    {0x200, "CKR_FUNCTION_REJECTED"},
    {0x201, "CKR_TOKEN_RESOURCE_EXCEEDED"},
    {0x202, "CKR_OPERATION_CANCEL_FAILED"},
    {0x80000000UL, "CKR_VENDOR_DEFINED"},
};

// The plain message of a code, with no identity: what a session that was
// already closed here answers (the token was not pulled out, it was closed).
Error sinIdentidad(CK_RV rv) { return Error(fmt::format("pkcs11: 0x{:X}: {}", rv, NombreCKR(rv))); }

// CKR_OK is the only success; CKR_CRYPTOKI_ALREADY_INITIALIZED, for one, comes back as an error.
Resultado<> resultadoDe(CK_RV rv) {
  if (rv == CKR_OK) return {};
  return Fallo(ErrorPKCS11(rv));
}

// A mark for a read of several attributes that the driver refused because of
// one of them (the others are then read alone).
const Error ErrAtributoRechazado = Error("el driver rechaza uno de los atributos pedidos");

// Adds the rejection mark on top of the usual error, so GetAttributeValue can tell one refused
// attribute from a failure of the whole read. Only the unknown type and the sensitive value count
// as refusals; a pulled-out token, for example, keeps its own mark and is not retried attribute by
// attribute.
Error errorDeAtributos(CK_RV rv) {
  Error e = ErrorPKCS11(rv);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) {
    return e.Marcado(ErrAtributoRechazado);
  }
  return e;
}

// A value the driver reported that cannot be true, as a driver error.
Error imposible(std::string mensaje) { return Error(std::move(mensaje)).Marcado(ErrValorImposible); }

Error largoImposible(CK_ATTRIBUTE_TYPE tipo, CK_ULONG largo) {
  return imposible(fmt::format("el driver informa un largo imposible para el atributo 0x{:X}: {} bytes", tipo,
                               largo));
}

// The values after a successful read into buffers of the values' sizes.
Resultado<std::vector<Atributo>> leidos(std::vector<Atributo> valores, const std::vector<CK_ATTRIBUTE>& t) {
  for (size_t i = 0; i < t.size(); ++i) {
    const CK_ULONG largo = t[i].ulValueLen;
    // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, so it has to be tested before the size
    // comparison, which would otherwise report it as an impossible length. The attribute stays in
    // the list with an empty value.
    if (largo == CK_UNAVAILABLE_INFORMATION) {
      valores[i].valor.clear();
    } else if (largo > valores[i].valor.size()) {
      // A length above the buffer's cannot describe what was written there, so the whole read
      // fails rather than returning made-up bytes.
      return Fallo(largoImposible(t[i].type, largo));
    } else {
      // Drivers may write less than the room given: 256 bytes offered and 20 reported leaves a
      // value of 20.
      valores[i].valor.resize(largo);
    }
  }
  return valores;
}

}  // namespace

std::string NombreCKR(CK_RV rv) {
  for (const auto& n : kNombres) {
    if (n.rv == rv) return n.nombre;
  }
  // An unlisted code, such as a vendor's own, has no name; the messages built from it still carry
  // the number in hexadecimal.
  return "";
}

// The codes taken to mean that the token or its session is gone. ErrorPKCS11 turns them into
// ErrTokenDesconectado and TokenPresente into a plain "no", so adding a code here changes both.
bool Desconexion(CK_RV rv) {
  return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_ERROR ||
         rv == CKR_SESSION_HANDLE_INVALID;
}

const Error ErrValorImposible = Error("el driver informa un valor imposible");
const Error ErrQuizasDesconectado = Error("el driver falló y quizás el token se desconectó");

// Builds the message from the number and name, then adds at most one mark that callers test with
// Is. Disconnection is decided first; the PIN codes follow. General error and function failed are
// too vague to prove a removal, so they get the weaker ErrQuizasDesconectado. Any other code keeps
// only its message.
Error ErrorPKCS11(CK_RV rv) {
  Error e = sinIdentidad(rv);
  if (Desconexion(rv)) return e.Marcado(ErrTokenDesconectado);
  switch (rv) {
    case CKR_PIN_INCORRECT:
      return e.Marcado(ErrPINIncorrecto);
    case CKR_PIN_LOCKED:
      return e.Marcado(ErrTokenBloqueado);
    case CKR_PIN_LEN_RANGE:
      return e.Marcado(ErrLargoDelPIN);
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED:
      return e.Marcado(ErrQuizasDesconectado);
    default:
      return e;
  }
}

// PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating zero, so
// the length must come from the caller. With "ABC" in a field of 6, the last non-blank is at 2 and
// the text is cut from 3; a field of blanks only is cut from 0 and gives an empty string.
std::string SinBlancosFinales(const unsigned char* campo, size_t n) {
  std::string s(reinterpret_cast<const char*>(campo), n);
  size_t fin = s.find_last_not_of(' ');
  s.erase(fin == std::string::npos ? 0 : fin + 1);
  return s;
}

// The value is stored in the machine's own byte order and width, as PKCS#11 expects for a CK_ULONG
// attribute; a fixed-width or big-endian encoding would not match.
Atributo AtributoULong(CK_ATTRIBUTE_TYPE tipo, CK_ULONG v) {
  Atributo a{tipo, Bytes(sizeof v)};
  std::memcpy(a.valor.data(), &v, sizeof v);
  return a;
}

// ---- Following a thread's calls ---------------------------------------------

namespace {

// One tracker per thread, so calls made by other threads do not overwrite what this one reports.
// Null, the initial state, means the thread is not followed.
thread_local std::shared_ptr<Seguimiento> tSeguimiento;

struct NombreDeMiembro {
  size_t desplazamiento;
  const char* nombre;
};

// Pairs a member's offset in the function list with its own spelling, so that a pointer to member
// reduced to its offset can be turned back into a name.
#define SELLOMAR_MIEMBRO(n) {offsetof(CK_FUNCTION_LIST, n), #n}
constexpr NombreDeMiembro kMiembros[] = {
    SELLOMAR_MIEMBRO(C_Initialize),      SELLOMAR_MIEMBRO(C_Finalize),
    SELLOMAR_MIEMBRO(C_GetInfo),         SELLOMAR_MIEMBRO(C_GetSlotList),
    SELLOMAR_MIEMBRO(C_GetSlotInfo),     SELLOMAR_MIEMBRO(C_GetTokenInfo),
    SELLOMAR_MIEMBRO(C_OpenSession),     SELLOMAR_MIEMBRO(C_CloseSession),
    SELLOMAR_MIEMBRO(C_Login),           SELLOMAR_MIEMBRO(C_Logout),
    SELLOMAR_MIEMBRO(C_GetAttributeValue), SELLOMAR_MIEMBRO(C_FindObjectsInit),
    SELLOMAR_MIEMBRO(C_FindObjects),     SELLOMAR_MIEMBRO(C_FindObjectsFinal),
    SELLOMAR_MIEMBRO(C_SignInit),        SELLOMAR_MIEMBRO(C_Sign),
    SELLOMAR_MIEMBRO(C_WaitForSlotEvent),
};
#undef SELLOMAR_MIEMBRO

}  // namespace

// Returns a copy made under the lock, so a watching thread can read it while the followed thread
// is blocked inside a driver.
Seguimiento::Llamada Seguimiento::EnCurso() const {
  const std::lock_guard<std::mutex> l(mu_);
  return llamada_;
}

void Seguimiento::Entrar(const std::string& driver, const char* funcion) {
  const std::lock_guard<std::mutex> l(mu_);
  llamada_.driver = driver;
  llamada_.funcion = funcion;
}

void Seguimiento::Salir() {
  const std::lock_guard<std::mutex> l(mu_);
  // Only the function is cleared: an empty function means no call is in progress, while the driver
  // still names the last one entered.
  llamada_.funcion.clear();
}

// The tracker is shared, so it outlives whichever side lets go first. Passing null stops following
// this thread.
void SeguirEnEsteHilo(std::shared_ptr<Seguimiento> s) { tSeguimiento = std::move(s); }

// Marks the call for the lifetime of the object, so the record is cleared on every way out of the
// scope. Marks do not stack: the end of an inner one clears the function instead of restoring the
// outer one, so scopes should not be nested.
Driver::Marca::Marca(const std::string& ruta, const char* funcion) {
  if (tSeguimiento) tSeguimiento->Entrar(ruta, funcion);
}

Driver::Marca::~Marca() {
  if (tSeguimiento) tSeguimiento->Salir();
}

const char* Driver::nombreDeFuncion(size_t desplazamiento) {
  for (const auto& m : kMiembros) {
    if (m.desplazamiento == desplazamiento) return m.nombre;
  }
  // A function called through the list but absent from kMiembros gets this general text; add it to
  // the table to have it named.
  return "una función PKCS#11";
}

// ---- Driver -----------------------------------------------------------------

Driver::Driver(CK_FUNCTION_LIST* funciones, std::function<void()> descargar)
    : f_(funciones), descargar_(std::move(descargar)) {}

// Does nothing more if the driver was already unloaded by hand, since Descargar can be repeated.
Driver::~Driver() { Descargar(); }

// Null covers every failure: the library does not open, lacks the entry point, or gives no
// function list. The driver returned is loaded but not initialized; Initialize must come before
// the other calls.
std::shared_ptr<Driver> Driver::Cargar(const std::string& ruta) {
  void* lib = nullptr;
  {
    // A library's own constructors run here.
    const Marca marca(ruta, "dlopen");
    // RTLD_LOCAL keeps the symbols of one driver from resolving those of another; they all export
    // the same C_ names.
    lib = dlopen(ruta.c_str(), RTLD_LAZY | RTLD_LOCAL);
  }
  if (lib == nullptr) return nullptr;
  auto obtener = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  bool dio = false;
  if (obtener != nullptr) {
    const Marca marca(ruta, "C_GetFunctionList");
    // A driver may answer CKR_OK and still leave the pointer null, so both are required.
    dio = obtener(&f) == CKR_OK && f != nullptr;
  }
  if (!dio) {
    const Marca marca(ruta, "dlclose");
    dlclose(lib);
    return nullptr;
  }
  // The library handle and a copy of the path travel in the closure, which makes closing the
  // library the driver's duty from here on.
  auto d = std::make_shared<Driver>(f, [lib, ruta] {
    const Marca marca(ruta, "dlclose");
    dlclose(lib);
  });
  d->ruta_ = ruta;
  return d;
}

// Succeeds only on CKR_OK, and only then is the driver marked as initialized. A refusal, including
// "already initialized", therefore never leads Descargar to finalize a library that this object
// did not start.
Resultado<> Driver::Initialize() {
  if (f_ == nullptr) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = nullptr;
  args.DestroyMutex = nullptr;
  args.LockMutex = nullptr;
  args.UnlockMutex = nullptr;
  // With the four mutex callbacks null, this flag tells the library that several threads may call
  // it and that it should use the system's own locks.
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = nullptr;
  const Marca marca(ruta_, "C_Initialize");
  auto r = resultadoDe(f_->C_Initialize(&args));
  if (r) inicializado_ = true;
  return r;
}

Resultado<> Driver::Finalize() {
  auto r = comprobar(&CK_FUNCTION_LIST::C_Finalize, nullptr);
  // Cleared even when C_Finalize fails, so that Descargar does not try a second time.
  inicializado_ = false;
  return r;
}

// The order matters: finalizing needs the function list, and the list lives inside the library, so
// the pointer is dropped before the library is closed. Later calls to Initialize then find a null
// list instead of unmapped memory.
void Driver::Descargar() noexcept {
  if (inicializado_) (void)Finalize();
  f_ = nullptr;
  if (descargar_) {
    // The closer is taken out before it runs, so a repeated call, or the destructor after it,
    // cannot close the library twice.
    auto d = std::exchange(descargar_, nullptr);
    d();
  }
}

Resultado<std::vector<CK_SLOT_ID>> Driver::GetSlotList(bool tokenPresente) {
  CK_BBOOL presente = tokenPresente ? CK_TRUE : CK_FALSE;
  // The count can grow between the two calls; ask again when it did. The
  // length query stays: some drivers look for new readers only then.
  for (int intento = 0; intento < 4; ++intento) {
    // Example of the retry: the count says 1, a reader is plugged in, and the second call answers
    // CKR_BUFFER_TOO_SMALL; the next round asks again and gets 2. After four such rounds the error
    // is returned.
    CK_ULONG n = 0;
    if (auto r = comprobar(&CK_FUNCTION_LIST::C_GetSlotList, presente, nullptr, &n); !r) {
      return Fallo(r.error());
    }
    // Checked before the vector is created, as a nonsense count would otherwise become a huge
    // allocation.
    if (n > kMaxSlots) return Fallo(imposible(fmt::format("el driver informa {} slots, un número imposible", n)));
    std::vector<CK_SLOT_ID> slots(n);
    if (n == 0) return slots;
    CK_RV rv = llamar(&CK_FUNCTION_LIST::C_GetSlotList, presente, slots.data(), &n);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return Fallo(ErrorPKCS11(rv));
    if (n > slots.size()) {
      return Fallo(imposible(fmt::format("el driver informa {} slots en una lista de {}", n, slots.size())));
    }
    // Slots can also disappear between the two calls; the list is cut to those really written.
    slots.resize(n);
    return slots;
  }
  return Fallo(ErrorPKCS11(CKR_BUFFER_TOO_SMALL));
}

Resultado<DescripcionDelToken> Driver::GetTokenInfo(CK_SLOT_ID slot) {
  CK_TOKEN_INFO ti{};
  if (auto r = comprobar(&CK_FUNCTION_LIST::C_GetTokenInfo, slot, &ti); !r) return Fallo(r.error());
  return DescripcionDelToken{SinBlancosFinales(ti.label, sizeof ti.label),
                   SinBlancosFinales(ti.manufacturerID, sizeof ti.manufacturerID), ti.flags,
                   ti.ulMinPinLen, ti.ulMaxPinLen, SinBlancosFinales(ti.serialNumber, sizeof ti.serialNumber)};
}

Resultado<bool> Driver::TokenPresente(CK_SLOT_ID slot) {
  CK_SLOT_INFO si{};
  const CK_RV rv = llamar(&CK_FUNCTION_LIST::C_GetSlotInfo, slot, &si);
  if (rv == CKR_OK) return (si.flags & CKF_TOKEN_PRESENT) != 0;
  // A slot that no longer exists, or a device that is gone, answers the question with "no"; only
  // the remaining codes are failures.
  if (rv == CKR_SLOT_ID_INVALID || Desconexion(rv)) return false;
  return Fallo(ErrorPKCS11(rv));
}

Resultado<std::string> Driver::DescripcionDeRanura(CK_SLOT_ID slot) {
  CK_SLOT_INFO si{};
  const CK_RV rv = llamar(&CK_FUNCTION_LIST::C_GetSlotInfo, slot, &si);
  if (rv != CKR_OK) return Fallo(ErrorPKCS11(rv));
  return SinBlancosFinales(si.slotDescription, sizeof si.slotDescription);
}

// Asks without blocking whether some slot changed; which slot it was is not passed on. Any code
// other than an event or no event counts as not supported, so the caller needs another way to
// notice changes.
Driver::Evento Driver::HayEvento() {
  if (f_ == nullptr || f_->C_WaitForSlotEvent == nullptr) return Evento::NoSoportado;
  CK_SLOT_ID slot = 0;
  const CK_RV rv = llamar(&CK_FUNCTION_LIST::C_WaitForSlotEvent, CK_FLAGS{CKF_DONT_BLOCK}, &slot, nullptr);
  if (rv == CKR_OK) return Evento::Hubo;
  if (rv == CKR_NO_EVENT) return Evento::Ninguno;
  return Evento::NoSoportado;
}

Resultado<Sesion> Driver::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags) {
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  if (auto r = comprobar(&CK_FUNCTION_LIST::C_OpenSession, slot, flags, nullptr, nullptr, &s); !r) {
    return Fallo(r.error());
  }
  // The session holds a shared pointer to the driver, so the driver itself must be owned by one,
  // as Cargar arranges.
  return Sesion(shared_from_this(), s);
}

// ---- Sesion -----------------------------------------------------------------

Sesion& Sesion::operator=(Sesion&& otra) noexcept {
  if (this != &otra) {
    // The session held until now is closed first, or its handle would be lost and left open in the
    // driver. The source ends with no driver, so closing it later does nothing.
    Cerrar();
    driver_ = std::exchange(otra.driver_, nullptr);
    h_ = std::exchange(otra.h_, CK_INVALID_HANDLE);
  }
  return *this;
}

// Closes at most once and ignores the driver's answers, since there is nobody to report them to.
// PKCS#11 shares the login among all of an application's sessions on a token, so the logout here
// affects the others too.
void Sesion::Cerrar() noexcept {
  if (!driver_) return;
  (void)driver_->llamar(&CK_FUNCTION_LIST::C_Logout, h_);
  (void)driver_->llamar(&CK_FUNCTION_LIST::C_CloseSession, h_);
  // Last, because this may be the final reference to the driver and so unload the library the
  // calls above run in.
  driver_.reset();
  h_ = CK_INVALID_HANDLE;
}

Resultado<> Sesion::Login(CK_USER_TYPE usuario, CK_UTF8CHAR* pin, CK_ULONG largo) {
  if (!driver_) return Fallo(sinIdentidad(CKR_SESSION_HANDLE_INVALID));
  // In PKCS#11 a null PIN asks for entry on the device's own keypad, so an empty PIN must not go
  // as a pointer to zero characters.
  if (largo == 0) pin = nullptr;
  return driver_->comprobar(&CK_FUNCTION_LIST::C_Login, h_, usuario, pin, largo);
}

Resultado<> Sesion::Logout() {
  if (!driver_) return Fallo(sinIdentidad(CKR_SESSION_HANDLE_INVALID));
  return driver_->comprobar(&CK_FUNCTION_LIST::C_Logout, h_);
}

// Prepares one signature with a mechanism that takes no parameters; Sign has to follow on the same
// session.
Resultado<> Sesion::SignInit(CK_MECHANISM_TYPE mecanismo, CK_OBJECT_HANDLE clave) {
  if (!driver_) return Fallo(sinIdentidad(CKR_SESSION_HANDLE_INVALID));
  CK_MECHANISM m{mecanismo, nullptr, 0};
  return driver_->comprobar(&CK_FUNCTION_LIST::C_SignInit, h_, &m, clave);
}

// `largo` is the most the signature can take, for example 256 bytes for a 2048-bit RSA key. The
// signature is written straight into a buffer of that size, without asking for its length first,
// and a driver that wants or reports more is treated as giving an impossible value.
Resultado<Bytes> Sesion::Sign(const Bytes& datos, size_t largo) {
  if (!driver_) return Fallo(sinIdentidad(CKR_SESSION_HANDLE_INVALID));
  Bytes entrada = datos;  // the call takes a non-const pointer
  Bytes firma(largo);
  CK_ULONG escrito = static_cast<CK_ULONG>(largo);
  const CK_RV rv = driver_->llamar(&CK_FUNCTION_LIST::C_Sign, h_, entrada.data(),
                                   static_cast<CK_ULONG>(entrada.size()), firma.data(), &escrito);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    return Fallo(
        imposible(fmt::format("el driver pide {} bytes para una firma que no puede pasar de {}", escrito, largo)));
  }
  if (rv != CKR_OK) return Fallo(ErrorPKCS11(rv));
  if (escrito > largo) {
    return Fallo(imposible(fmt::format("el driver informa una firma de {} bytes en un lugar de {}", escrito, largo)));
  }
  firma.resize(escrito);
  return firma;
}

// The sizes of the values in the template are guesses at the room needed. If there is any, one
// call may be enough; when it proves too small, or no room was given, the read takes two calls:
// lengths, then values. Results keep the template's order.
Resultado<std::vector<Atributo>> Sesion::leerJuntos(CK_OBJECT_HANDLE o, const std::vector<Atributo>& plantilla) {
  std::vector<Atributo> valores = plantilla;
  std::vector<CK_ATTRIBUTE> t(valores.size());
  const auto n = static_cast<CK_ULONG>(t.size());
  // Has to run again whenever the values are resized, since the old pointers may refer to freed
  // memory. An empty value gets a null pointer.
  auto apuntar = [&] {
    for (size_t i = 0; i < t.size(); ++i) {
      auto& v = valores[i].valor;
      t[i] = CK_ATTRIBUTE{valores[i].tipo, v.empty() ? nullptr : v.data(), static_cast<CK_ULONG>(v.size())};
    }
  };
  const bool conBuffer = std::any_of(valores.begin(), valores.end(), [](const Atributo& a) { return !a.valor.empty(); });
  apuntar();
  if (conBuffer) {
    const CK_RV rv = driver_->llamar(&CK_FUNCTION_LIST::C_GetAttributeValue, h_, o, t.data(), n);
    if (rv == CKR_OK) return leidos(std::move(valores), t);
    if (rv != CKR_BUFFER_TOO_SMALL) return Fallo(errorDeAtributos(rv));
  }
  // First the lengths...
  for (auto& a : t) {
    // A null pointer is what turns the call into a length query, and the failed attempt may have
    // left other lengths behind.
    a.pValue = nullptr;
    a.ulValueLen = 0;
  }
  if (const CK_RV rv = driver_->llamar(&CK_FUNCTION_LIST::C_GetAttributeValue, h_, o, t.data(), n); rv != CKR_OK) {
    return Fallo(errorDeAtributos(rv));
  }
  for (size_t i = 0; i < t.size(); ++i) {
    const CK_ULONG largo = t[i].ulValueLen;
    // The limit is applied before the memory is reserved. The "unavailable" marker is let through
    // and becomes an empty value.
    if (largo != CK_UNAVAILABLE_INFORMATION && largo > kMaxAtributo) return Fallo(largoImposible(t[i].type, largo));
    valores[i].valor.assign(largo == CK_UNAVAILABLE_INFORMATION ? 0 : largo, 0);
  }
  // ...then the values.
  apuntar();
  if (const CK_RV rv = driver_->llamar(&CK_FUNCTION_LIST::C_GetAttributeValue, h_, o, t.data(), n); rv != CKR_OK) {
    return Fallo(errorDeAtributos(rv));
  }
  return leidos(std::move(valores), t);
}

Resultado<std::vector<Atributo>> Sesion::GetAttributeValue(CK_OBJECT_HANDLE o,
                                                           const std::vector<Atributo>& plantilla) {
  if (!driver_) return Fallo(sinIdentidad(CKR_SESSION_HANDLE_INVALID));
  auto juntos = leerJuntos(o, plantilla);
  // Reading one by one helps only if there are at least two attributes and the failure was a
  // refusal of one. A lone refused attribute is therefore returned as an error, not as an empty
  // value.
  if (juntos || plantilla.size() < 2 || !Is(juntos.error(), ErrAtributoRechazado)) return juntos;
  // The driver refused the read for one of the types: each alone, the
  // refused ones empty.
  std::vector<Atributo> valores;
  for (const auto& a : plantilla) {
    auto uno = leerJuntos(o, {a});
    if (uno) {
      valores.push_back(std::move(uno->front()));
    } else if (Is(uno.error(), ErrAtributoRechazado)) {
      // Keeps the result aligned with the template: if the second of three types is refused, three
      // values come back with the second empty. A caller cannot tell this from a value that is
      // really empty.
      valores.push_back(Atributo{a.tipo, {}});
    } else {
      // Any other failure, such as a removed token, drops what was read so far.
      return Fallo(uno.error());
    }
  }
  return valores;
}

// ---- Busqueda ---------------------------------------------------------------

Resultado<Busqueda> Busqueda::Iniciar(Sesion& s, const std::vector<Atributo>& plantilla) {
  if (!s.driver_) return Fallo(sinIdentidad(CKR_SESSION_HANDLE_INVALID));
  std::vector<Atributo> copia = plantilla;  // the call takes non-const pointers
  std::vector<CK_ATTRIBUTE> t;
  t.reserve(copia.size());
  // The entries point into the copy, so it must stay unchanged and alive until the driver has been
  // called.
  for (auto& a : copia) {
    t.push_back(CK_ATTRIBUTE{a.tipo, a.valor.empty() ? nullptr : a.valor.data(),
                             static_cast<CK_ULONG>(a.valor.size())});
  }
  if (auto r = s.driver_->comprobar(&CK_FUNCTION_LIST::C_FindObjectsInit, s.h_, t.data(),
                                    static_cast<CK_ULONG>(t.size()));
      !r) {
    return Fallo(r.error());
  }
  // Keeps a plain pointer: the session must outlive the search and stay at the same address.
  return Busqueda(&s);
}

Busqueda::~Busqueda() {
  // A session allows one search at a time, so without this end the next one would be refused as
  // already active. A session closed in the meantime has no driver left to call.
  if (sesion_ != nullptr && sesion_->driver_) {
    (void)sesion_->driver_->llamar(&CK_FUNCTION_LIST::C_FindObjectsFinal, sesion_->h_);
  }
}

// Gives the next batch, with at most `maximo` handles; an empty one means there are no more
// objects.
Resultado<std::vector<CK_OBJECT_HANDLE>> Busqueda::Siguientes(CK_ULONG maximo) {
  if (sesion_ == nullptr || !sesion_->driver_) {
    return Fallo(sinIdentidad(CKR_SESSION_HANDLE_INVALID));
  }
  std::vector<CK_OBJECT_HANDLE> handles(maximo);
  CK_ULONG n = 0;
  if (auto r = sesion_->driver_->comprobar(&CK_FUNCTION_LIST::C_FindObjects, sesion_->h_, handles.data(),
                                           maximo, &n);
      !r) {
    return Fallo(r.error());
  }
  // Without this check the resize would grow the list and fill it with handles the driver never
  // gave.
  if (n > maximo) {
    return Fallo(imposible(fmt::format("el driver informa {} objetos encontrados de {} pedidos", n, maximo)));
  }
  handles.resize(n);
  return handles;
}

}  // namespace sellomar::pkcs11
