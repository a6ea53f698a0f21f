// A PKCS#11 driver for the tests: it forwards every call to SoftHSM's module
// and, told through the environment (read again at each C_Initialize), fails
// or delays chosen calls, reports token flags and PIN lengths SoftHSM does not
// have, and writes down every call it receives. It is loaded like any driver,
// through the driver list or a path given to Open.
//
//   SELLOMAR_FALLAS_MODULO=ruta     the module to forward to (default: SoftHSM's)
//   SELLOMAR_FALLA=C_Sign:3:0x30    the 3rd C_Sign answers 0x30 without reaching
//                                   the module. Several plans separated by commas;
//                                   the count may be "*" (every call) or "N+"
//                                   (the N-th and every later one). Calls are
//                                   counted per function from C_Initialize on,
//                                   the two calls of a length query included.
//   SELLOMAR_FALLA_LOGIN=0xA4       every C_Login answers this code
//   SELLOMAR_FALLA_FIRMA=N          the N-th C_SignInit answers CKR_DEVICE_ERROR
//   SELLOMAR_SIN_TOKENS=1           no slot holds a token
//   SELLOMAR_FALLAS_FLAGS=0x100     added to the flags of C_GetTokenInfo
//   SELLOMAR_FALLAS_FLAGS_QUITAR=0x70000  removed from them (after the above)
//   SELLOMAR_FALLAS_FLAGS_TRAS_LOGIN=1:0x10000,3:0x40000  added to them once
//                                   that many C_Login calls were received
//   SELLOMAR_FALLAS_PIN_MIN=N       ulMinPinLen reported by C_GetTokenInfo
//   SELLOMAR_FALLAS_PIN_MAX=N       ulMaxPinLen reported by C_GetTokenInfo
//   SELLOMAR_FALLAS_FABRICANTE=txt  manufacturerID reported by C_GetTokenInfo
//                                   (its first 32 bytes, blank-padded)
//   SELLOMAR_DEMORA=C_Login:1500    the call waits 1500 ms before it is answered
//                                   (several separated by commas)
//   SELLOMAR_COLGAR=C_Logout[:N]   from the N-th call on (default the first) the
//                                   call never returns, as a hung driver's; several
//                                   separated by commas (C_WaitForSlotEvent hangs
//                                   even with CKF_DONT_BLOCK)
//   SELLOMAR_COLGAR_MIENTRAS=archivo  the hung calls return (and go on as usual)
//                                   once the file is gone: an in-process test
//                                   lets go of what it left behind
//   SELLOMAR_PIN_TECLADO=123456     a C_Login without a PIN goes on with this one,
//                                   as if typed on a reader's keypad
//   SELLOMAR_FALLAS_SLOTS=N         C_GetSlotList reports N slots (a length query
//                                   answers N; a smaller list, CKR_BUFFER_TOO_SMALL)
//   SELLOMAR_FALLAS_OBJETOS=N       C_FindObjects reports N handles found
//   SELLOMAR_FALLAS_LARGO_ATRIBUTO=[TIPO:]N
//                                   C_GetAttributeValue reports N bytes for the
//                                   attribute (every one without TIPO): a length
//                                   query answers N, a smaller buffer
//                                   CKR_BUFFER_TOO_SMALL
//   SELLOMAR_FALLAS_LARGO_FIRMA=N[!] C_Sign reports a signature of N bytes (a
//                                   length query answers N, a smaller buffer
//                                   CKR_BUFFER_TOO_SMALL); with "!", CKR_OK and N
//                                   bytes written whatever the buffer
//   SELLOMAR_AUSENTE=archivo        while the file exists the slot holds no token
//   SELLOMAR_AUSENTE_DESDE=C_Sign:2[:ms]
//                                   from the 2nd C_Sign on (ms later, when given)
//                                   the slot holds no token
//   SELLOMAR_PRESENCIA_AL_INICIAR=1 the token's presence is the one at
//                                   C_Initialize, and with no token there is no
//                                   slot at all (a driver that only learns of
//                                   readers when initialized)
//   SELLOMAR_EVENTOS=1              C_WaitForSlotEvent with CKF_DONT_BLOCK reports
//                                   each change of the token's presence (and one
//                                   old event after C_Initialize); otherwise
//                                   CKR_FUNCTION_NOT_SUPPORTED
//   With no token in the slot: C_GetSlotList with tokens lists none,
//   C_GetSlotInfo lacks CKF_TOKEN_PRESENT, C_GetTokenInfo, C_OpenSession and
//   C_Login answer CKR_TOKEN_NOT_PRESENT.
//   SELLOMAR_HIJO_AL_INICIAR=1      C_Initialize forks a child that does not exec
//                                   and waits until killed, as some drivers' helper
//                                   processes do; its standard streams go to
//                                   /dev/null, every other descriptor stays open,
//                                   and C_Initialize's line in SELLOMAR_LLAMADAS
//                                   ends "hijo=PID padre=PID"
//   SELLOMAR_LLAMADAS=archivo       one line appended per call received, in
//                                   order: the function's name, and for some
//                                   calls details ("C_Login usuario=1 pin=nulo",
//                                   "C_Sign datos=<hex>" when a signature is
//                                   asked for, "C_Initialize args=ok|otros").
//
// C_Initialize refuses (CKR_ARGUMENTS_BAD) arguments other than the ones the
// agent passes: no mutex callbacks, CKF_OS_LOCKING_OK, no reserved pointer.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Every function that forwards through the plan.
#define SELLOMAR_FUNCIONES(X)                                                                    \
  X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetSlotList) X(C_GetSlotInfo) X(C_GetTokenInfo) \
  X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_OpenSession) X(C_CloseSession)                 \
  X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_Login) X(C_Logout) X(C_GetAttributeValue)        \
  X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) X(C_SignInit) X(C_Sign)               \
  X(C_WaitForSlotEvent)

enum Funcion : size_t {
#define X(n) k_##n,
  SELLOMAR_FUNCIONES(X)
#undef X
  kCuantas
};

constexpr const char* kNombres[] = {
#define X(n) #n,
    SELLOMAR_FUNCIONES(X)
#undef X
};

// When one function fails: calls numbered desde..hasta (hasta 0: no end).
struct Falla {
  size_t funcion;
  unsigned long desde = 0, hasta = 0;
  CK_RV codigo = CKR_GENERAL_ERROR;
};

struct Plan {
  std::vector<Falla> fallas;
  unsigned long demoraMs[kCuantas] = {};
  bool sinTokens = false;
  CK_FLAGS flagsExtra = 0;
  CK_FLAGS flagsQuitar = 0;
  std::vector<std::pair<unsigned long, CK_FLAGS>> flagsTrasLogin;
  std::optional<CK_ULONG> pinMin, pinMax;
  std::optional<std::string> fabricante;
  std::optional<std::string> pinTeclado;
  std::string llamadas;
  std::optional<CK_ULONG> slots, objetos, largoFirma;
  bool firmaMiente = false;
  std::optional<CK_ULONG> largoAtributo;
  std::optional<CK_ATTRIBUTE_TYPE> tipoAtributo;
  std::string archivoAusente;
  std::optional<size_t> ausenteFuncion;
  unsigned long ausenteLlamada = 0, ausenteDemoraMs = 0;
  bool presenciaAlIniciar = false;
  bool eventos = false;
  // SELLOMAR_COLGAR: the first call of each function that never returns (0: none).
  unsigned long colgarDesde[kCuantas] = {};
  std::string colgarMientras;
};

void* biblioteca = nullptr;
CK_FUNCTION_LIST_PTR real = nullptr;
CK_FUNCTION_LIST propia;
std::mutex mutex;
Plan plan;
unsigned long cuentas[kCuantas] = {};
// When the token left the slot for SELLOMAR_AUSENTE_DESDE.
std::optional<std::chrono::steady_clock::time_point> ausenteDesde;
// The presence seen at C_Initialize (SELLOMAR_PRESENCIA_AL_INICIAR), and the
// one last reported as an event.
bool presenteAlIniciar = true;
bool presenteAvisado = true;

std::optional<std::string> Entorno(const char* nombre) {
  const char* v = std::getenv(nombre);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

unsigned long Numero(const std::string& s) { return std::strtoul(s.c_str(), nullptr, 0); }

std::optional<size_t> FuncionLlamada(std::string_view nombre) {
  for (size_t i = 0; i < kCuantas; ++i) {
    if (nombre == kNombres[i]) return i;
  }
  std::fprintf(stderr, "modulo_fallas: función desconocida %.*s\n", static_cast<int>(nombre.size()),
               nombre.data());
  return std::nullopt;
}

std::vector<std::string> Partes(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t inicio = 0;
  while (true) {
    size_t fin = s.find(sep, inicio);
    out.push_back(s.substr(inicio, fin == std::string::npos ? std::string::npos : fin - inicio));
    if (fin == std::string::npos) return out;
    inicio = fin + 1;
  }
}

Plan LeerPlan() {
  Plan p;
  if (auto v = Entorno("SELLOMAR_FALLA")) {
    for (const auto& item : Partes(*v, ',')) {
      auto c = Partes(item, ':');
      if (c.size() != 3) continue;
      auto f = FuncionLlamada(c[0]);
      if (!f) continue;
      Falla falla{*f};
      if (c[1] == "*") {
        falla.desde = 1;
      } else if (!c[1].empty() && c[1].back() == '+') {
        falla.desde = Numero(c[1].substr(0, c[1].size() - 1));
      } else {
        falla.desde = falla.hasta = Numero(c[1]);
      }
      falla.codigo = Numero(c[2]);
      p.fallas.push_back(falla);
    }
  }
  if (auto v = Entorno("SELLOMAR_FALLA_LOGIN"); v && Numero(*v) != 0) {
    p.fallas.push_back(Falla{k_C_Login, 1, 0, Numero(*v)});
  }
  if (auto v = Entorno("SELLOMAR_FALLA_FIRMA"); v && Numero(*v) != 0) {
    p.fallas.push_back(Falla{k_C_SignInit, Numero(*v), Numero(*v), CKR_DEVICE_ERROR});
  }
  if (auto v = Entorno("SELLOMAR_DEMORA")) {
    for (const auto& item : Partes(*v, ',')) {
      auto c = Partes(item, ':');
      if (c.size() != 2) continue;
      if (auto f = FuncionLlamada(c[0])) p.demoraMs[*f] = Numero(c[1]);
    }
  }
  p.sinTokens = Entorno("SELLOMAR_SIN_TOKENS").has_value() && Numero(*Entorno("SELLOMAR_SIN_TOKENS")) != 0;
  if (auto v = Entorno("SELLOMAR_FALLAS_FLAGS")) p.flagsExtra = Numero(*v);
  if (auto v = Entorno("SELLOMAR_FALLAS_FLAGS_QUITAR")) p.flagsQuitar = Numero(*v);
  if (auto v = Entorno("SELLOMAR_FALLAS_FLAGS_TRAS_LOGIN")) {
    for (const auto& item : Partes(*v, ',')) {
      auto c = Partes(item, ':');
      if (c.size() == 2) p.flagsTrasLogin.emplace_back(Numero(c[0]), Numero(c[1]));
    }
  }

  if (auto v = Entorno("SELLOMAR_FALLAS_PIN_MIN")) p.pinMin = Numero(*v);
  if (auto v = Entorno("SELLOMAR_FALLAS_PIN_MAX")) p.pinMax = Numero(*v);
  p.fabricante = Entorno("SELLOMAR_FALLAS_FABRICANTE");
  p.pinTeclado = Entorno("SELLOMAR_PIN_TECLADO");
  if (auto v = Entorno("SELLOMAR_FALLAS_SLOTS")) p.slots = Numero(*v);
  if (auto v = Entorno("SELLOMAR_FALLAS_OBJETOS")) p.objetos = Numero(*v);
  if (auto v = Entorno("SELLOMAR_FALLAS_LARGO_FIRMA")) {
    p.firmaMiente = v->back() == '!';
    p.largoFirma = Numero(*v);
  }
  if (auto v = Entorno("SELLOMAR_FALLAS_LARGO_ATRIBUTO")) {
    auto c = Partes(*v, ':');
    if (c.size() == 2) p.tipoAtributo = Numero(c[0]);
    p.largoAtributo = Numero(c.back());
  }
  p.archivoAusente = Entorno("SELLOMAR_AUSENTE").value_or("");
  if (auto v = Entorno("SELLOMAR_AUSENTE_DESDE")) {
    auto c = Partes(*v, ':');
    if (c.size() >= 2) {
      p.ausenteFuncion = FuncionLlamada(c[0]);
      p.ausenteLlamada = Numero(c[1]);
      if (c.size() == 3) p.ausenteDemoraMs = Numero(c[2]);
    }
  }
  p.presenciaAlIniciar = Entorno("SELLOMAR_PRESENCIA_AL_INICIAR").has_value();
  p.eventos = Entorno("SELLOMAR_EVENTOS").has_value();
  p.llamadas = Entorno("SELLOMAR_LLAMADAS").value_or("");
  p.colgarMientras = Entorno("SELLOMAR_COLGAR_MIENTRAS").value_or("");
  if (auto v = Entorno("SELLOMAR_COLGAR")) {
    for (const auto& item : Partes(*v, ',')) {
      auto c = Partes(item, ':');
      if (auto f = FuncionLlamada(c[0])) p.colgarDesde[*f] = c.size() > 1 ? Numero(c[1]) : 1;
    }
  }
  return p;
}

std::string Hex(const unsigned char* d, CK_ULONG n) {
  static const char kDigitos[] = "0123456789abcdef";
  std::string s;
  for (CK_ULONG i = 0; i < n; ++i) {
    s += kDigitos[d[i] >> 4];
    s += kDigitos[d[i] & 0xF];
  }
  return s;
}

// Whether the slot holds a token now, as the plan has it (the lock held).
bool PresenteAhora() {
  if (!plan.archivoAusente.empty() && access(plan.archivoAusente.c_str(), F_OK) == 0) return false;
  return !(ausenteDesde && std::chrono::steady_clock::now() >= *ausenteDesde);
}

// Whether the slot holds a token, as the driver reports it (the lock held).
bool Presente() { return plan.presenciaAlIniciar ? presenteAlIniciar : PresenteAhora(); }

bool PresenteConCerrojo() {
  std::lock_guard<std::mutex> cerrojo(mutex);
  return Presente();
}

// Counts the call, writes it down and answers the planned code, if any. The
// planned delay is served after the lock is released.
std::optional<CK_RV> Antes(size_t f, const std::string& detalle = "") {
  unsigned long demora = 0;
  bool colgar = false;
  std::string mientras;
  std::optional<CK_RV> respuesta;
  {
    std::lock_guard<std::mutex> cerrojo(mutex);
    const unsigned long n = ++cuentas[f];
    if (plan.ausenteFuncion == f && n == plan.ausenteLlamada && !ausenteDesde) {
      ausenteDesde = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.ausenteDemoraMs);
    }
    if (!plan.llamadas.empty()) {
      if (FILE* a = std::fopen(plan.llamadas.c_str(), "a")) {
        std::fprintf(a, "%s%s%s\n", kNombres[f], detalle.empty() ? "" : " ", detalle.c_str());
        std::fclose(a);
      }
    }
    for (const auto& falla : plan.fallas) {
      if (falla.funcion == f && n >= falla.desde && (falla.hasta == 0 || n <= falla.hasta)) {
        respuesta = falla.codigo;
      }
    }
    demora = plan.demoraMs[f];
    colgar = plan.colgarDesde[f] != 0 && n >= plan.colgarDesde[f];
    mientras = plan.colgarMientras;
  }
  // A hung driver: the call is written down, then never answered (the lock
  // is not held, so other threads' calls still go through).
  if (colgar && mientras.empty()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  while (colgar && access(mientras.c_str(), F_OK) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (demora != 0) std::this_thread::sleep_for(std::chrono::milliseconds(demora));
  return respuesta;
}

// The plain forward of one function.
template <class F>
struct Reenvio;
template <class... A>
struct Reenvio<CK_RV (*)(A...)> {
  template <auto Miembro, size_t Indice>
  static CK_RV Llamar(A... args) {
    if (auto rv = Antes(Indice)) return *rv;
    return (real->*Miembro)(args...);
  }
};

// ---- Functions with behaviour of their own -------------------------------------

// A child forked without exec (SELLOMAR_HIJO_AL_INICIAR): " hijo=PID padre=PID"
// for the call's line, or nothing.
std::string HijoAlIniciar() {
  const char* v = std::getenv("SELLOMAR_HIJO_AL_INICIAR");
  if (v == nullptr || std::string_view(v) != "1") return "";
  const pid_t hijo = fork();
  if (hijo == 0) {
    const int nulo = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(nulo, fd);
    for (;;) pause();
  }
  return " hijo=" + std::to_string(hijo) + " padre=" + std::to_string(getpid());
}

CK_RV Initialize(CK_VOID_PTR args) {
  const std::string hijo = HijoAlIniciar();
  {
    std::lock_guard<std::mutex> cerrojo(mutex);
    plan = LeerPlan();
    for (auto& c : cuentas) c = 0;
    ausenteDesde.reset();
    presenteAlIniciar = PresenteAhora();
    // One old event waits after every initialization.
    presenteAvisado = !presenteAlIniciar;
  }
  auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
  const bool comoElAgente = a != nullptr && !a->CreateMutex && !a->DestroyMutex && !a->LockMutex &&
                            !a->UnlockMutex && a->flags == CKF_OS_LOCKING_OK && !a->pReserved;
  if (auto rv = Antes(k_C_Initialize, (comoElAgente ? "args=ok" : "args=otros") + hijo)) return *rv;
  if (!comoElAgente) return CKR_ARGUMENTS_BAD;
  return real->C_Initialize(args);
}

CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_UTF8CHAR_PTR pin, CK_ULONG largo) {
  const std::string detalle = "usuario=" + std::to_string(u) +
                              (pin == nullptr ? " pin=nulo" : " pin=" + std::to_string(largo) + "bytes");
  if (auto rv = Antes(k_C_Login, detalle)) return *rv;
  if (!PresenteConCerrojo()) return CKR_TOKEN_NOT_PRESENT;
  std::optional<std::string> teclado;
  {
    std::lock_guard<std::mutex> cerrojo(mutex);
    teclado = plan.pinTeclado;
  }
  if (pin == nullptr && teclado) {
    return real->C_Login(s, u, reinterpret_cast<CK_UTF8CHAR_PTR>(teclado->data()),
                         static_cast<CK_ULONG>(teclado->size()));
  }
  return real->C_Login(s, u, pin, largo);
}

CK_RV GetSlotList(CK_BBOOL conToken, CK_SLOT_ID_PTR lista, CK_ULONG_PTR cuenta) {
  if (auto rv = Antes(k_C_GetSlotList)) return *rv;
  bool ninguno;
  std::optional<CK_ULONG> slots;
  {
    std::lock_guard<std::mutex> cerrojo(mutex);
    const bool sinLectores = plan.presenciaAlIniciar && !presenteAlIniciar;
    ninguno = sinLectores || (conToken && (plan.sinTokens || !Presente()));
    slots = plan.slots;
  }
  if (cuenta == nullptr) return CKR_ARGUMENTS_BAD;
  if (slots) {
    if (lista == nullptr) {
      *cuenta = *slots;
      return CKR_OK;
    }
    if (*cuenta < *slots) {
      *cuenta = *slots;
      return CKR_BUFFER_TOO_SMALL;
    }
    const CK_RV rv = real->C_GetSlotList(conToken, lista, cuenta);
    if (rv == CKR_OK) *cuenta = *slots;
    return rv;
  }
  if (ninguno) {
    *cuenta = 0;
    return CKR_OK;
  }
  return real->C_GetSlotList(conToken, lista, cuenta);
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  if (auto rv = Antes(k_C_GetSlotInfo)) return *rv;
  const CK_RV rv = real->C_GetSlotInfo(slot, info);
  if (rv == CKR_OK && info != nullptr && !PresenteConCerrojo()) info->flags &= ~CK_FLAGS{CKF_TOKEN_PRESENT};
  return rv;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR s) {
  if (auto rv = Antes(k_C_OpenSession)) return *rv;
  if (!PresenteConCerrojo()) return CKR_TOKEN_NOT_PRESENT;
  return real->C_OpenSession(slot, flags, app, notify, s);
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reservado) {
  if (auto rv = Antes(k_C_WaitForSlotEvent)) return *rv;
  (void)reservado;
  std::lock_guard<std::mutex> cerrojo(mutex);
  if (!plan.eventos || (flags & CKF_DONT_BLOCK) == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  const bool presente = Presente();
  if (presente == presenteAvisado) return CKR_NO_EVENT;
  presenteAvisado = presente;
  if (slot != nullptr) *slot = 0;
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR objetos, CK_ULONG maximo, CK_ULONG_PTR cuenta) {
  if (auto rv = Antes(k_C_FindObjects)) return *rv;
  const CK_RV rv = real->C_FindObjects(s, objetos, maximo, cuenta);
  std::lock_guard<std::mutex> cerrojo(mutex);
  if (rv == CKR_OK && cuenta != nullptr && plan.objetos) *cuenta = *plan.objetos;
  return rv;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR plantilla, CK_ULONG n) {
  if (auto rv = Antes(k_C_GetAttributeValue)) return *rv;
  std::optional<CK_ULONG> largo;
  std::optional<CK_ATTRIBUTE_TYPE> tipo;
  {
    std::lock_guard<std::mutex> cerrojo(mutex);
    largo = plan.largoAtributo;
    tipo = plan.tipoAtributo;
  }
  if (!largo || plantilla == nullptr) return real->C_GetAttributeValue(s, o, plantilla, n);
  std::vector<CK_ULONG> ofrecido(n);
  for (CK_ULONG i = 0; i < n; ++i) ofrecido[i] = plantilla[i].ulValueLen;
  CK_RV rv = real->C_GetAttributeValue(s, o, plantilla, n);
  for (CK_ULONG i = 0; i < n; ++i) {
    if (tipo && plantilla[i].type != *tipo) continue;
    if (plantilla[i].pValue != nullptr && ofrecido[i] < *largo) rv = CKR_BUFFER_TOO_SMALL;
    plantilla[i].ulValueLen = *largo;
  }
  return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (auto rv = Antes(k_C_GetTokenInfo)) return *rv;
  if (!PresenteConCerrojo()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = real->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK || info == nullptr) return rv;
  std::lock_guard<std::mutex> cerrojo(mutex);
  info->flags |= plan.flagsExtra;
  info->flags &= ~plan.flagsQuitar;
  for (const auto& [logins, flags] : plan.flagsTrasLogin) {
    if (cuentas[k_C_Login] >= logins) info->flags |= flags;
  }
  if (plan.pinMin) info->ulMinPinLen = *plan.pinMin;
  if (plan.pinMax) info->ulMaxPinLen = *plan.pinMax;
  if (plan.fabricante) {
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memcpy(info->manufacturerID, plan.fabricante->data(),
                std::min(plan.fabricante->size(), sizeof info->manufacturerID));
  }
  return rv;
}

CK_RV Sign(CK_SESSION_HANDLE s, CK_BYTE_PTR datos, CK_ULONG n, CK_BYTE_PTR firma, CK_ULONG_PTR largo) {
  const std::string detalle = firma != nullptr && datos != nullptr ? "datos=" + Hex(datos, n) : "";
  if (auto rv = Antes(k_C_Sign, detalle)) return *rv;
  std::optional<CK_ULONG> informado;
  bool miente;
  {
    std::lock_guard<std::mutex> cerrojo(mutex);
    informado = plan.largoFirma;
    miente = plan.firmaMiente;
  }
  if (!informado || largo == nullptr) return real->C_Sign(s, datos, n, firma, largo);
  if (miente) {
    *largo = *informado;
    return CKR_OK;
  }
  if (firma == nullptr) {
    *largo = *informado;
    return CKR_OK;
  }
  if (*largo < *informado) {
    *largo = *informado;
    return CKR_BUFFER_TOO_SMALL;
  }
  const CK_RV rv = real->C_Sign(s, datos, n, firma, largo);
  if (rv == CKR_OK) *largo = *informado;
  return rv;
}

__attribute__((destructor)) void Descargar() {
  if (biblioteca) dlclose(biblioteca);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR lista) {
  if (lista == nullptr) return CKR_ARGUMENTS_BAD;
  if (real == nullptr) {
    const std::string ruta = Entorno("SELLOMAR_FALLAS_MODULO").value_or(SELLOMAR_SOFTHSM_MODULE);
    biblioteca = dlopen(ruta.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!biblioteca) return CKR_GENERAL_ERROR;
    auto obtener = reinterpret_cast<CK_C_GetFunctionList>(dlsym(biblioteca, "C_GetFunctionList"));
    if (!obtener || obtener(&real) != CKR_OK || real == nullptr) return CKR_GENERAL_ERROR;
    propia = *real;
#define X(n) propia.n = &Reenvio<decltype(CK_FUNCTION_LIST::n)>::template Llamar<&CK_FUNCTION_LIST::n, k_##n>;
    SELLOMAR_FUNCIONES(X)
#undef X
    propia.C_Initialize = Initialize;
    propia.C_Login = Login;
    propia.C_GetSlotList = GetSlotList;
    propia.C_GetTokenInfo = GetTokenInfo;
    propia.C_Sign = Sign;
    propia.C_GetSlotInfo = GetSlotInfo;
    propia.C_OpenSession = OpenSession;
    propia.C_WaitForSlotEvent = WaitForSlotEvent;
    propia.C_FindObjects = FindObjects;
    propia.C_GetAttributeValue = GetAttributeValue;
  }
  *lista = &propia;
  return CKR_OK;
}
