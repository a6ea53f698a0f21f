/*
 * Turns calls through a PKCS#11 function list into results and errors, and picks the first driver
 * that can open a session on a token. Contexto owns the library handle, the function list and the
 * initialized flag, and calls must follow the order load, Initialize, use, Finalize, unload.
 * elegirDriver walks that order for the candidate paths through the modulo seam, with abrirToken
 * doing the token step, and hands over the winner still loaded with its session open.
 */
#include "pkcs11/modulo.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "comun/config.h"
#include "comun/log.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

// elegirDriver compares against this sentinel to tell a driver that sees no token from one that
// sees a token it cannot open, and reuses its text in the final message.
const Error ErrNoHayTokens = Error::Centinela("no hay tokens conectados");
const Error ErrSinDriver = Error::Centinela("no se encontró driver PKCS#11 compatible");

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

// Success is CKR_OK alone; other codes, even informative ones such as
// CKR_CRYPTOKI_ALREADY_INITIALIZED, become errors. Callers that must react to a particular code,
// as GetSlotList does, look at the CK_RV before it gets here.
Resultado<> Comprobar(CK_RV rv) {
  if (rv == CKR_OK) return {};
  return Fallo(ErrorPKCS11(rv));
}

}  // namespace

std::string NombreCKR(CK_RV rv) {
  for (const auto& n : kNombres) {
    if (n.rv == rv) return n.nombre;
  }
  return "";
}

// A code outside the table still shows its number: 0x80000001 gives "pkcs11: 0x80000001: " with
// nothing after the last colon.
Error ErrorPKCS11(CK_RV rv) { return Error(fmt::format("pkcs11: 0x{:X}: {}", rv, NombreCKR(rv))); }

// The length is passed in because these fields have fixed width and no terminating zero. For "AB
// " with n = 4, fin is 1 and the erase starts at 2, leaving "AB"; a field of blanks only gives
// npos, so the erase starts at 0 and the result is empty.
std::string SinBlancosFinales(const unsigned char* campo, size_t n) {
  std::string s(reinterpret_cast<const char*>(campo), n);
  size_t fin = s.find_last_not_of(' ');
  s.erase(fin == std::string::npos ? 0 : fin + 1);
  return s;
}

Atributo AtributoULong(CK_ATTRIBUTE_TYPE tipo, CK_ULONG v) {
  Atributo a{tipo, Bytes(sizeof v)};
  std::memcpy(a.valor.data(), &v, sizeof v);
  return a;
}

// ---- Contexto ---------------------------------------------------------------

Contexto::Contexto(void* biblioteca, CK_FUNCTION_LIST* funciones) : lib_(biblioteca), f_(funciones) {}

Contexto::~Contexto() { Destroy(); }

// The source is left with null pointers and a false flag, so its destructor neither finalizes nor
// unloads what now belongs to this object.
Contexto::Contexto(Contexto&& otro) noexcept
    : lib_(std::exchange(otro.lib_, nullptr)),
      f_(std::exchange(otro.f_, nullptr)),
      inicializado_(std::exchange(otro.inicializado_, false)) {}

// The library held until now is finalized and unloaded before the new one is taken over. Without
// the self check, assigning an object to itself would unload its own library.
Contexto& Contexto::operator=(Contexto&& otro) noexcept {
  if (this != &otro) {
    Destroy();
    lib_ = std::exchange(otro.lib_, nullptr);
    f_ = std::exchange(otro.f_, nullptr);
    inicializado_ = std::exchange(otro.inicializado_, false);
  }
  return *this;
}

std::optional<Contexto> Contexto::Cargar(const std::string& ruta) {
  // RTLD_LOCAL keeps this driver's symbols out of the lookup for libraries loaded later, which
  // matters because PKCS#11 drivers export the same function names.
  void* lib = dlopen(ruta.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return std::nullopt;
  auto obtener = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  // The order of the tests matters: the symbol is checked before it is called, and the list only
  // after the call succeeded. From dlopen up to this point nothing owns lib, so the failure path
  // has to close it by hand.
  if (obtener == nullptr || obtener(&f) != CKR_OK || f == nullptr) {
    dlclose(lib);
    return std::nullopt;
  }
  return Contexto(lib, f);
}

Resultado<> Contexto::Initialize() {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = nullptr;
  args.DestroyMutex = nullptr;
  args.LockMutex = nullptr;
  args.UnlockMutex = nullptr;
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = nullptr;
  auto r = Comprobar(f_->C_Initialize(&args));
  // Set only on success, so a module that somebody else had already initialized gives an error
  // here and is not finalized by this context.
  if (r) inicializado_ = true;
  return r;
}

Resultado<> Contexto::Finalize() {
  if (!f_ || !inicializado_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  // Cleared before the call, so that a C_Finalize that fails is not tried again by Destroy or the
  // destructor.
  inicializado_ = false;
  return Comprobar(f_->C_Finalize(nullptr));
}

// Finalize comes first because it needs both the function list and the mapped library. The list
// normally lives inside the library, so f_ is dropped before dlclose; later calls then return
// CKR_CRYPTOKI_NOT_INITIALIZED instead of jumping into unmapped code. Handles and sessions
// obtained earlier are useless after this.
void Contexto::Destroy() {
  if (inicializado_) (void)Finalize();
  f_ = nullptr;
  if (lib_ != nullptr) {
    dlclose(lib_);
    lib_ = nullptr;
  }
}

Resultado<std::vector<CK_SLOT_ID>> Contexto::GetSlotList(bool tokenPresente) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  CK_BBOOL presente = tokenPresente ? CK_TRUE : CK_FALSE;
  // The count can grow between the two calls; ask again when it did.
  for (int intento = 0; intento < 4; ++intento) {
    CK_ULONG n = 0;
    if (auto r = Comprobar(f_->C_GetSlotList(presente, nullptr, &n)); !r) return Fallo(r.error());
    std::vector<CK_SLOT_ID> slots(n);
    // No slots is a success with an empty list, not an error, and needs no second call.
    if (n == 0) return slots;
    CK_RV rv = f_->C_GetSlotList(presente, slots.data(), &n);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return Fallo(ErrorPKCS11(rv));
    // The second call may report fewer slots than the first: with 3 and then 2, the last element
    // was never filled and is cut off. The minimum keeps a larger reported count from growing the
    // list with invented slots.
    slots.resize(std::min<size_t>(n, slots.size()));
    return slots;
  }
  // Reached only when the buffer was too small in all four rounds; the limit keeps a driver that
  // never settles from holding the caller in the loop.
  return Fallo(ErrorPKCS11(CKR_BUFFER_TOO_SMALL));
}

Resultado<InfoToken> Contexto::GetTokenInfo(CK_SLOT_ID slot) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  CK_TOKEN_INFO ti{};
  if (auto r = Comprobar(f_->C_GetTokenInfo(slot, &ti)); !r) return Fallo(r.error());
  return InfoToken{SinBlancosFinales(ti.label, sizeof ti.label),
                   SinBlancosFinales(ti.manufacturerID, sizeof ti.manufacturerID)};
}

// The two null pointers mean that no notification callback is registered. The caller owns the
// returned handle; nothing in this class closes it by itself.
Resultado<CK_SESSION_HANDLE> Contexto::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  CK_SESSION_HANDLE s = 0;
  if (auto r = Comprobar(f_->C_OpenSession(slot, flags, nullptr, nullptr, &s)); !r) {
    return Fallo(r.error());
  }
  return s;
}

Resultado<> Contexto::CloseSession(CK_SESSION_HANDLE s) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  return Comprobar(f_->C_CloseSession(s));
}

CK_RV Contexto::Login(CK_SESSION_HANDLE s, CK_USER_TYPE usuario, CK_UTF8CHAR* pin, CK_ULONG largo) {
  if (!f_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A buffer of length zero can still have a non-null address, and the standard gives the null
  // pointer a meaning of its own: the PIN is entered on the token's own keypad or reader.
  if (largo == 0) pin = nullptr;
  return f_->C_Login(s, usuario, pin, largo);
}

Resultado<> Contexto::Logout(CK_SESSION_HANDLE s) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  return Comprobar(f_->C_Logout(s));
}

// The mechanism goes without parameters, so one that requires them cannot be used through this
// method. It must succeed before Sign is called on the same session.
Resultado<> Contexto::SignInit(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mecanismo, CK_OBJECT_HANDLE clave) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  CK_MECHANISM m{mecanismo, nullptr, 0};
  return Comprobar(f_->C_SignInit(s, &m, clave));
}

// Asking for the length with a null buffer leaves the signing operation active, so the second call
// needs no new SignInit. Both calls must get the same data, hence the single copy.
Resultado<Bytes> Contexto::Sign(CK_SESSION_HANDLE s, const Bytes& datos) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  Bytes entrada = datos;  // the call takes a non-const pointer
  CK_ULONG largo = 0;
  if (auto r = Comprobar(f_->C_Sign(s, entrada.data(), static_cast<CK_ULONG>(entrada.size()), nullptr, &largo));
      !r) {
    return Fallo(r.error());
  }
  Bytes firma(largo);
  if (auto r = Comprobar(f_->C_Sign(s, entrada.data(), static_cast<CK_ULONG>(entrada.size()), firma.data(), &largo));
      !r) {
    return Fallo(r.error());
  }
  // The first length may be an upper bound, so the signature is cut to what the second call
  // reports and never extended past the buffer.
  firma.resize(std::min<size_t>(largo, firma.size()));
  return firma;
}

Resultado<std::pair<std::vector<CK_OBJECT_HANDLE>, bool>> Contexto::FindObjects(CK_SESSION_HANDLE s,
                                                                                CK_ULONG maximo) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  std::vector<CK_OBJECT_HANDLE> handles(maximo);
  CK_ULONG n = 0;
  if (auto r = Comprobar(f_->C_FindObjects(s, handles.data(), maximo, &n)); !r) return Fallo(r.error());
  handles.resize(std::min<size_t>(n, handles.size()));
  // A full batch only suggests that more may remain: asking for 64 and getting 64 gives true even
  // if that was the last one, and the next call then brings 0 and gives false. Getting 10 of 64
  // gives false at once.
  bool quedan = n == maximo;
  return std::pair{std::move(handles), quedan};
}

Resultado<> Contexto::FindObjectsFinal(CK_SESSION_HANDLE s) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  return Comprobar(f_->C_FindObjectsFinal(s));
}

Resultado<> Contexto::FindObjectsInit(CK_SESSION_HANDLE s, const std::vector<Atributo>& plantilla) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  // The CK_ATTRIBUTE entries below point into this copy, so it must stay alive and unchanged until
  // C_FindObjectsInit returns; for the same reason the loop takes its elements by reference. An
  // empty template matches every object the session can see.
  std::vector<Atributo> copia = plantilla;  // the call takes non-const pointers
  std::vector<CK_ATTRIBUTE> t;
  for (auto& a : copia) {
    t.push_back(CK_ATTRIBUTE{a.tipo, a.valor.empty() ? nullptr : a.valor.data(),
                             static_cast<CK_ULONG>(a.valor.size())});
  }
  return Comprobar(f_->C_FindObjectsInit(s, t.data(), static_cast<CK_ULONG>(t.size())));
}

// The result has one entry per requested type, in the order of the template. Any code other than
// CKR_OK in either call fails the whole read, so one sensitive or unknown attribute also loses the
// values of the rest; a caller that wants those must ask for them separately.
Resultado<std::vector<Atributo>> Contexto::GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                                             const std::vector<Atributo>& plantilla) {
  if (!f_) return Fallo(ErrorPKCS11(CKR_CRYPTOKI_NOT_INITIALIZED));
  std::vector<CK_ATTRIBUTE> t;
  for (const auto& a : plantilla) t.push_back(CK_ATTRIBUTE{a.tipo, nullptr, 0});
  // First the lengths...
  if (auto r = Comprobar(f_->C_GetAttributeValue(s, o, t.data(), static_cast<CK_ULONG>(t.size()))); !r) {
    return Fallo(r.error());
  }
  std::vector<Atributo> valores;
  for (const auto& a : t) {
    Atributo v{a.type, {}};
    // The marker for an unavailable length is the largest CK_ULONG, so using it as a size would
    // ask for an impossible allocation. Such an attribute stays empty.
    if (a.ulValueLen != CK_UNAVAILABLE_INFORMATION) v.valor.resize(a.ulValueLen);
    valores.push_back(std::move(v));
  }
  // The buffers are attached in a loop of their own, once valores has all its elements. ulValueLen
  // is rewritten too, because the first call may have left the unavailable marker there and the
  // second reads it as the room offered.
  for (size_t i = 0; i < t.size(); ++i) {
    t[i].pValue = valores[i].valor.empty() ? nullptr : valores[i].valor.data();
    t[i].ulValueLen = static_cast<CK_ULONG>(valores[i].valor.size());
  }
  // ...then the values.
  if (auto r = Comprobar(f_->C_GetAttributeValue(s, o, t.data(), static_cast<CK_ULONG>(t.size()))); !r) {
    return Fallo(r.error());
  }
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      valores[i].valor.clear();
    } else {
      // Cuts a value that came out shorter than announced; the minimum stops a larger reported
      // length from adding bytes the driver never wrote.
      valores[i].valor.resize(std::min<size_t>(t[i].ulValueLen, valores[i].valor.size()));
    }
  }
  return valores;
}

// ---- Driver choice ----------------------------------------------------------

const std::vector<std::string>& driversConocidos() { return config::DriversConocidos(); }

// The context is moved into the wrapper, which from then on is the only one that unloads the
// library.
std::unique_ptr<modulo> cargarModulo(const std::string& ruta) {
  auto ctx = Contexto::Cargar(ruta);
  if (!ctx) return nullptr;
  return std::make_unique<ctxModulo>(std::move(*ctx));
}

std::string nombres(const std::vector<std::string>& rutas) {
  std::string out;
  for (const auto& r : rutas) {
    if (!out.empty()) out += ", ";
    // Both separators count: "/usr/lib/libx.so" gives "libx.so", and a path with neither is kept
    // whole.
    size_t barra = r.find_last_of("/\\");
    out += barra == std::string::npos ? r : r.substr(barra + 1);
  }
  return out;
}

// Leaves the mod member of the result null, since it only borrows the driver; elegirDriver fills
// it in afterwards.
Resultado<eleccion> abrirToken(const std::string& ruta, modulo& mod) {
  auto slots = mod.GetSlotList(true);
  // A failed slot listing is reported as no tokens, so its own cause does not reach the caller.
  // The empty check must come before front().
  if (!slots || slots->empty()) return Fallo(ErrNoHayTokens);
  CK_SLOT_ID slot = slots->front();
  auto info = mod.GetTokenInfo(slot);
  if (!info) return Fallo(Error::Wrap("GetTokenInfo", info.error()));
  auto session = mod.OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  if (!session) return Fallo(Error::Wrap("OpenSession", session.error()));
  eleccion e;
  e.ruta = ruta;
  e.info = std::move(*info);
  e.session = *session;
  return e;
}

// The order of rutas is the preference, and the search stops at the first success. Drivers that do
// not load are skipped silently, while those that fail to initialize are only logged, so neither
// kind appears in the final message.
Resultado<eleccion> elegirDriver(const std::vector<std::string>& rutas, const Cargador& cargar) {
  std::vector<std::string> probadas;
  std::optional<Error> recordado;
  for (const auto& ruta : rutas) {
    std::unique_ptr<modulo> mod = cargar(ruta);
    if (!mod) continue;
    if (auto r = mod->Initialize(); !r) {
      log::Logf("driver {}: está instalado pero no inicializa: {}", ruta, r.error().mensaje());
      mod->Destroy();
      continue;
    }
    probadas.push_back(ruta);
    auto e = abrirToken(ruta, *mod);
    if (e) {
      log::Logf("driver elegido: {}", ruta);
      // The driver moves into the result together with its session; unloading it here would make
      // the session handle worthless.
      e->mod = std::move(mod);
      return e;
    }
    if (Is(e.error(), ErrNoHayTokens)) {
      log::Logf("driver {}: cargó pero no ve ningún token conectado", ruta);
    } else {
      log::Logf("driver {}: ve un token pero no lo puede abrir: {}", ruta, e.error().mensaje());
      // Kept in case no later driver succeeds. A later failure of this kind replaces an earlier
      // one, so the last one is reported.
      recordado = Error::Envolver(fmt::format("{} (driver {})", e.error().mensaje(), nombres({ruta})),
                                  e.error());
    }
    (void)mod->Finalize();
    // Runs for both kinds of failure, so a rejected driver is unloaded before the next one is
    // loaded.
    mod->Destroy();
  }
  if (probadas.empty()) return Fallo(ErrSinDriver);
  // A token that was seen but could not be opened says more than the absence of tokens in the
  // other drivers, so it takes precedence over the message below.
  if (recordado) return Fallo(*recordado);
  return Fallo(Error::Envolver(
      fmt::format("{}: se probaron los controladores instalados ({}) y ninguno detecta un token",
                  ErrNoHayTokens.mensaje(), nombres(probadas)),
      ErrNoHayTokens));
}

}  // namespace sellomar::pkcs11
