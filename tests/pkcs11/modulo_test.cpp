// Driver discovery over simulated drivers (function lists of our own), the
// names of the return values, and the calling layer in front of a real
// SoftHSM module behind the fault-injecting driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "apertura.h"
#include "driver.h"
#include "pkcs11/errores.h"

namespace sellomar::pkcs11 {
namespace {

// ---- Simulated drivers ---------------------------------------------------------

// How one simulated driver behaves.
struct Conducta {
  // False makes the loader answer null, just as if the file had no entry in `drivers`.
  bool instalado = true;
  CK_RV initialize = CKR_OK;
  // Answers both the count query and the call that fills the list, so a failing code here hides
  // whatever `slots` holds.
  CK_RV slotList = CKR_OK;
  std::vector<CK_SLOT_ID> slots;  // slots with a token
  CK_RV tokenInfo = CKR_OK;
  CK_RV openSession = CKR_OK;
  // The simulated GetTokenInfo hands out only the label, the manufacturer and the flags of this;
  // the remaining members are not passed on to the caller.
  DescripcionDelToken info{"Etiqueta", "Fabricante", CKF_TOKEN_INITIALIZED, 0, 0, ""};
  std::set<CK_SLOT_ID> sinInicializar;  // slots whose token lacks CKF_TOKEN_INITIALIZED
  std::set<CK_SLOT_ID> conCertificado;  // slots whose token shows one certificate
};

// Every call made to every simulated driver, as "file:Call(args)".
struct Registro {
  std::vector<std::string> llamadas;
  // The key leaves the arguments out, so calls on different slots add up under one name.
  std::map<std::string, int> cuenta;  // "file:Call" -> times
  // The arguments reach only `llamadas`. For example, Anotar("a.so", "GetTokenInfo", "3") appends
  // "a.so:GetTokenInfo(3)" but raises the count of "a.so:GetTokenInfo".
  void Anotar(const std::string& quien, const std::string& que, const std::string& args = "") {
    llamadas.push_back(quien + ":" + que + (args.empty() ? "" : "(" + args + ")"));
    ++cuenta[quien + ":" + que];
  }
};

// A simulated driver: a function list of our own whose calls are answered by
// the driver loaded last (drivers are tried one at a time).
class ModuloFalso {
 public:
  ModuloFalso(std::string nombre, Conducta c, Registro& r) : nombre_(std::move(nombre)), c_(std::move(c)), r_(r) {}

  // A loaded driver over the shared list; unloading is recorded as Destroy.
  std::shared_ptr<Driver> Cargar() {
    // The PKCS#11 entry points carry no user pointer, so the shared list can find its object only
    // through this static. Loading a second driver redirects the calls of the first one too, hence
    // one must be finished with before the next is loaded.
    actual_ = this;
    // The unload callback copies the name and keeps a pointer to the record instead of capturing
    // `this`, so it does not depend on this object when it runs. The record itself must outlive
    // the Driver.
    return std::make_shared<Driver>(&Lista(), [r = &r_, n = nombre_] { r->Anotar(n, "Destroy"); });
  }

 private:
  static CK_FUNCTION_LIST& Lista() {
    // Built once and shared by the simulated drivers. The value initialization leaves the entries
    // that are not assigned below null, so a test that exercises another PKCS#11 call has to add
    // it here.
    static CK_FUNCTION_LIST l = [] {
      CK_FUNCTION_LIST f{};
      f.C_Initialize = [](CK_VOID_PTR) { return actual_->Initialize(); };
      f.C_Finalize = [](CK_VOID_PTR) { return actual_->Finalize(); };
      f.C_GetSlotList = [](CK_BBOOL p, CK_SLOT_ID_PTR lista, CK_ULONG_PTR n) {
        return actual_->GetSlotList(p, lista, n);
      };
      f.C_GetTokenInfo = [](CK_SLOT_ID s, CK_TOKEN_INFO_PTR i) { return actual_->GetTokenInfo(s, i); };
      f.C_OpenSession = [](CK_SLOT_ID s, CK_FLAGS fl, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR h) {
        return actual_->OpenSession(s, fl, h);
      };
      f.C_FindObjectsInit = [](CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR, CK_ULONG) {
        return actual_->FindObjectsInit(h);
      };
      f.C_FindObjects = [](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR o, CK_ULONG max, CK_ULONG_PTR n) {
        return actual_->FindObjects(h, o, max, n);
      };
      // The closing calls, like FindObjects, leave nothing in the record. Tests that look at the
      // last recorded call therefore see the FindObjectsInit of a search, not its end.
      f.C_FindObjectsFinal = [](CK_SESSION_HANDLE) -> CK_RV { return CKR_OK; };
      // No login is simulated, so this is the answer a driver gives for a session nobody logged
      // into.
      f.C_Logout = [](CK_SESSION_HANDLE) -> CK_RV { return CKR_USER_NOT_LOGGED_IN; };
      f.C_CloseSession = [](CK_SESSION_HANDLE) -> CK_RV { return CKR_OK; };
      return f;
    }();
    return l;
  }

  // Recorded before answering, so a failed attempt counts as well; CadaUnoLiberadoUnaVez compares
  // this count with the number of loads.
  CK_RV Initialize() {
    r_.Anotar(nombre_, "Initialize");
    return c_.initialize;
  }
  CK_RV Finalize() {
    r_.Anotar(nombre_, "Finalize");
    return CKR_OK;
  }
  // Follows the usual two-call protocol: a null `lista` asks for the count, then a second call
  // fills the buffer. With slots {3, 4} the first call sets *n to 2 and the second copies both.
  CK_RV GetSlotList(CK_BBOOL presente, CK_SLOT_ID_PTR lista, CK_ULONG_PTR n) {
    // Only the count query is recorded, so one listing leaves one entry instead of two.
    if (lista == nullptr) r_.Anotar(nombre_, "GetSlotList", presente ? "true" : "false");
    if (c_.slotList != CKR_OK) return c_.slotList;
    if (lista != nullptr) {
      if (*n < c_.slots.size()) return CKR_BUFFER_TOO_SMALL;
      std::copy(c_.slots.begin(), c_.slots.end(), lista);
    }
    *n = c_.slots.size();
    return CKR_OK;
  }
  CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    r_.Anotar(nombre_, "GetTokenInfo", std::to_string(slot));
    if (c_.tokenInfo != CKR_OK) return c_.tokenInfo;
    // PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminating
    // null. Filling first and copying over gives that padding; the configured texts must fit the
    // 32 bytes of each field, since their whole length is copied.
    std::memset(info->label, ' ', sizeof info->label);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memcpy(info->label, c_.info.label.data(), c_.info.label.size());
    std::memcpy(info->manufacturerID, c_.info.manufacturer.data(), c_.info.manufacturer.size());
    // A slot in `sinInicializar` loses all its flags, not just CKF_TOKEN_INITIALIZED.
    info->flags = c_.sinInicializar.contains(slot) ? 0 : c_.info.flags;
    return CKR_OK;
  }
  // Sessions are 1000 + slot; a search finds one object on a slot with a
  // certificate, once.
  CK_RV FindObjectsInit(CK_SESSION_HANDLE h) {
    // Undoes the numbering of OpenSession: session 1003 is recorded as slot 3.
    r_.Anotar(nombre_, "FindObjectsInit", std::to_string(h - 1000));
    // Set anew by each search, so a second search on the same slot finds its object again.
    pendientes_ = c_.conCertificado.contains(h - 1000) ? 1 : 0;
    return CKR_OK;
  }
  CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR o, CK_ULONG max, CK_ULONG_PTR n) {
    *n = 0;
    // The first call hands out the single object and clears the counter; the next one leaves *n at
    // 0, which is how a caller learns that the search is over.
    if (pendientes_ > 0 && max > 0) {
      o[0] = 1;
      *n = 1;
      pendientes_ = 0;
    }
    return CKR_OK;
  }
  CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR h) {
    // The flags are written in decimal: slot 3 with CKF_SERIAL_SESSION alone (4) would read
    // "OpenSession(3,4)".
    r_.Anotar(nombre_, "OpenSession", std::to_string(slot) + "," + std::to_string(flags));
    if (c_.openSession != CKR_OK) return c_.openSession;
    *h = 1000 + slot;
    return CKR_OK;
  }

  // Not owned. In the fixture, `falsos` keeps the object it points to alive.
  static inline ModuloFalso* actual_ = nullptr;
  int pendientes_ = 0;
  std::string nombre_;
  Conducta c_;
  Registro& r_;
};

// The built-in list of a real installation.
const std::vector<std::string> kLista = {
    "/usr/local/lib/libcastle_v2.1.0.0.dylib",
    "/usr/local/lib/libcastle.1.0.0.dylib",
    "/usr/local/lib/libeTPkcs11.dylib",
    "/Library/Frameworks/eToken.framework/Versions/Current/libeToken.dylib",
    "/Library/OpenSC/lib/opensc-pkcs11.so",
    "/opt/homebrew/lib/opensc-pkcs11.so",
    "/usr/local/lib/opensc-pkcs11.so",
};

// Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole text is
// returned. The three opensc paths of kLista all reduce to "opensc-pkcs11.so", so a single entry
// in `drivers` installs that driver at all three.
std::string Archivo(const std::string& ruta) { return ruta.substr(ruta.find_last_of('/') + 1); }

// Simulated installation: drivers by file name; every other path is missing.
class Instalacion : public ::testing::Test {
 protected:
  Cargador cargador() {
    // Captures the fixture, so the loader must not be used after the test ends.
    return [this](const std::string& ruta) -> std::shared_ptr<Driver> {
      std::string a = Archivo(ruta);
      // Recorded before the lookup, so a path where nothing is installed also counts as tried.
      r.Anotar(a, "Cargar");
      auto it = drivers.find(a);
      if (it == drivers.end() || !it->second.instalado) return nullptr;
      // Held through unique_ptr because `actual_` points at the object: growing the vector must
      // not move it. The object gets its own copy of the behaviour, so changing `drivers`
      // afterwards does not affect a driver already loaded.
      falsos.push_back(std::make_unique<ModuloFalso>(a, it->second, r));
      return falsos.back()->Cargar();
    };
  }

  // Each load of a driver was unloaded once, and each successful Initialize
  // finalized once; except `elegido`, which stays loaded and initialized.
  void CadaUnoLiberadoUnaVez(const std::string& elegido = "") {
    for (const auto& [a, c] : drivers) {
      // The chosen driver is allowed one load that was not released. Loaded once and chosen, it
      // gives 1 - 1 = 0, so neither Destroy nor Finalize may appear for it.
      const int cargas = c.instalado ? r.cuenta[a + ":Cargar"] - (a == elegido ? 1 : 0) : 0;
      EXPECT_EQ(r.cuenta[a + ":Destroy"], cargas) << a;
      // A driver whose Initialize failed must not be finalized, however many times it was loaded.
      EXPECT_EQ(r.cuenta[a + ":Finalize"], c.initialize == CKR_OK ? cargas : 0) << a;
      // One Initialize per load, failed ones included; the chosen driver gets no exception here.
      EXPECT_EQ(r.cuenta[a + ":Initialize"], c.instalado ? r.cuenta[a + ":Cargar"] : 0) << a;
    }
  }

  std::map<std::string, Conducta> drivers;
  // Declared before `falsos`, so it is destroyed after the simulated drivers that hold a reference
  // to it.
  Registro r;
  std::vector<std::unique_ptr<ModuloFalso>> falsos;
  Notas lineas;  // what the choice noticed
};

// A driver that fails at one call with the given code.
Conducta FallaEn(CK_RV Conducta::*llamada, CK_RV rv, std::vector<CK_SLOT_ID> slots = {}) {
  // The member pointer picks which call fails while the others keep answering CKR_OK. A failure in
  // tokenInfo or openSession also needs a slot in `slots`; with an empty list the choice finds no
  // token and never gets that far.
  Conducta c;
  c.*llamada = rv;
  c.slots = std::move(slots);
  return c;
}

Conducta ConToken(std::vector<CK_SLOT_ID> slots = {7}) {
  Conducta c;
  c.slots = std::move(slots);
  return c;
}

TEST_F(Instalacion, NingunArchivoExiste) {
  auto e = elegirDriver(kLista, cargador(), lineas);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error() == ErrSinDriver);
  EXPECT_EQ(e.error().mensaje(), "no se encontró driver PKCS#11 compatible");
  // A path that does not load leaves no note; only drivers that are present are worth mentioning.
  EXPECT_TRUE(lineas.empty());
  // The total equals the number of paths, 7, so it also shows that no call other than the load was
  // made.
  EXPECT_EQ(r.llamadas.size(), kLista.size()) << "each path tried once, in order";
  for (size_t i = 0; i < kLista.size(); ++i) EXPECT_EQ(r.llamadas[i], Archivo(kLista[i]) + ":Cargar");
}

// With no other driver installed, one that cannot initialize ends in the same error as having
// none; only the note tells the two situations apart.
TEST_F(Instalacion, UnDriverQueNoInicializaSeDescargaSinFinalizar) {
  drivers["libeTPkcs11.dylib"] = FallaEn(&Conducta::initialize, CKR_GENERAL_ERROR);
  auto e = elegirDriver(kLista, cargador(), lineas);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error() == ErrSinDriver);
  EXPECT_EQ(lineas, std::vector<std::string>{
                        "driver /usr/local/lib/libeTPkcs11.dylib: está instalado pero no inicializa: "
                        "pkcs11: 0x5: CKR_GENERAL_ERROR"});
  CadaUnoLiberadoUnaVez();
}

TEST_F(Instalacion, DosDriversSinTokenSeNombranEnOrden) {
  drivers["opensc-pkcs11.so"] = Conducta{};  // only the last path of the list
  // A slot list that fails is treated like an empty one, so this driver gets the same note as the
  // one without slots.
  drivers["libeTPkcs11.dylib"] = FallaEn(&Conducta::slotList, CKR_DEVICE_ERROR);
  drivers["libcastle.1.0.0.dylib"] = FallaEn(&Conducta::initialize, CKR_FUNCTION_FAILED);
  std::vector<std::string> lista = kLista;
  // Drops indexes 4 and 5. Otherwise the one opensc entry would load from three paths and repeat
  // its note.
  lista.erase(lista.begin() + 4, lista.begin() + 6);  // one opensc path only
  auto e = elegirDriver(lista, cargador(), lineas);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(Is(e.error(), ErrNoHayTokens));
  // libcastle is absent from this message because it never initialized; only the drivers that
  // could have seen a token are named.
  EXPECT_EQ(e.error().mensaje(),
            "no hay tokens conectados: se probaron los controladores instalados "
            "(libeTPkcs11.dylib, opensc-pkcs11.so) y ninguno detecta un token");
  EXPECT_EQ(lineas, (std::vector<std::string>{
                        "driver /usr/local/lib/libcastle.1.0.0.dylib: está instalado pero no inicializa: "
                        "pkcs11: 0x6: CKR_FUNCTION_FAILED",
                        "driver /usr/local/lib/libeTPkcs11.dylib: cargó pero no ve ningún token conectado",
                        "driver /usr/local/lib/opensc-pkcs11.so: cargó pero no ve ningún token conectado"}));
  CadaUnoLiberadoUnaVez();
  // Taken back in reverse: Finalize before Destroy.
  std::vector<std::string> etp;
  for (const auto& l : r.llamadas) {
    // rfind with position 0 can match only at the start, so this keeps the entries of one driver.
    if (l.rfind("libeTPkcs11.dylib:", 0) == 0) etp.push_back(l);
  }
  EXPECT_EQ(etp, (std::vector<std::string>{"libeTPkcs11.dylib:Cargar", "libeTPkcs11.dylib:Initialize",
                                           "libeTPkcs11.dylib:GetSlotList(true)", "libeTPkcs11.dylib:Finalize",
                                           "libeTPkcs11.dylib:Destroy"}));
}

TEST_F(Instalacion, UnDriverQueFallaSeguidoDeUnoQueAbre) {
  // Slot 1 holds a token that answers GetTokenInfo but refuses the session, so the choice has to
  // move on to later paths.
  drivers["libeTPkcs11.dylib"] = FallaEn(&Conducta::openSession, CKR_SESSION_COUNT, {1});
  drivers["opensc-pkcs11.so"] = ConToken({3, 4});
  drivers["opensc-pkcs11.so"].conCertificado = {3};
  auto e = elegirDriver(kLista, cargador(), lineas);
  ASSERT_TRUE(e.has_value()) << e.error().mensaje();
  EXPECT_EQ(e->ruta, "/Library/OpenSC/lib/opensc-pkcs11.so");
  EXPECT_EQ(e->slot, 3u) << "the first slot shows a certificate: the others are not looked at";
  EXPECT_EQ(e->info.label, "Etiqueta");
  ASSERT_NE(e->mod, nullptr);
  // 1000 plus slot 3, the numbering of the simulated OpenSession.
  EXPECT_EQ(e->session.handle(), 1003u);
  EXPECT_EQ(lineas, (std::vector<std::string>{
                        "driver /usr/local/lib/libeTPkcs11.dylib: ve un token pero no lo puede abrir: "
                        "OpenSession: pkcs11: 0xB1: CKR_SESSION_COUNT",
                        "driver elegido: /Library/OpenSC/lib/opensc-pkcs11.so"}));
  // The chosen one stays loaded; the later paths are never looked at.
  CadaUnoLiberadoUnaVez("opensc-pkcs11.so");
  // The same file also exists under two later paths of the list, so a count of 1 shows that the
  // walk stopped at the first success.
  EXPECT_EQ(r.cuenta["opensc-pkcs11.so:Cargar"], 1);
  // `e` is still alive here, so no Finalize or Destroy has followed the search.
  EXPECT_EQ(r.llamadas.back(), "opensc-pkcs11.so:FindObjectsInit(3)");
  // Slot 4 was not even asked for its information.
  EXPECT_EQ(r.cuenta["opensc-pkcs11.so:GetTokenInfo"], 1);
}

// A token that was seen but could not be used says more than drivers that see nothing: its error
// survives the later drivers without a token, with the file name added.
TEST_F(Instalacion, UnDriverQueFallaSeguidoDeDriversSinToken) {
  drivers["libcastle.1.0.0.dylib"] = FallaEn(&Conducta::tokenInfo, CKR_DEVICE_REMOVED, {1});
  drivers["libeTPkcs11.dylib"] = Conducta{};
  drivers["opensc-pkcs11.so"] = Conducta{};
  auto e = elegirDriver(kLista, cargador(), lineas);
  ASSERT_FALSE(e.has_value());
  EXPECT_FALSE(Is(e.error(), ErrNoHayTokens));
  EXPECT_EQ(e.error().mensaje(),
            "GetTokenInfo: pkcs11: 0x32: CKR_DEVICE_REMOVED (driver libcastle.1.0.0.dylib)");
  CadaUnoLiberadoUnaVez();
  // The failure of GetTokenInfo ends the attempt on that slot before a session is opened.
  EXPECT_EQ(r.cuenta["libcastle.1.0.0.dylib:OpenSession"], 0);
}

// Two drivers see a token and fail. In list order libcastle_v2 comes before libeToken, so the
// error of libeToken is reported, and the opensc copies, which see no token, do not replace it.
TEST_F(Instalacion, ElUltimoErrorDeTokenEsElQueQueda) {
  drivers["libcastle_v2.1.0.0.dylib"] = FallaEn(&Conducta::tokenInfo, CKR_DEVICE_ERROR, {1});
  drivers["libeToken.dylib"] = FallaEn(&Conducta::openSession, CKR_TOKEN_NOT_RECOGNIZED, {2});
  drivers["opensc-pkcs11.so"] = Conducta{};
  auto e = elegirDriver(kLista, cargador(), lineas);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().mensaje(),
            "OpenSession: pkcs11: 0xE1: CKR_TOKEN_NOT_RECOGNIZED (driver libeToken.dylib)");
  CadaUnoLiberadoUnaVez();
}

// The code returned by the slot list does not reach the caller: CKR_GENERAL_ERROR ends up as the
// message that no token is connected.
TEST_F(Instalacion, UnaListaDeSlotsQueFallaEsNoHayTokens) {
  drivers["opensc-pkcs11.so"] = FallaEn(&Conducta::slotList, CKR_GENERAL_ERROR);
  auto e = elegirDriver({"/usr/local/lib/opensc-pkcs11.so"}, cargador(), lineas);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().mensaje(),
            "no hay tokens conectados: se probaron los controladores instalados (opensc-pkcs11.so) y "
            "ninguno detecta un token");
  CadaUnoLiberadoUnaVez();
}

TEST(Nombres, ParteFinalDeCadaRuta) {
  EXPECT_EQ(nombres({}), "");
  // Both separators count, and the last of either kind wins: "mixto/a\\b.so" gives "b.so". A name
  // without a separator stays whole.
  EXPECT_EQ(nombres({"/a/b/libx.so", "C:\\drv\\y.dll", "suelto.so", "mixto/a\\b.so"}),
            "libx.so, y.dll, suelto.so, b.so");
}

// ---- Return values ---------------------------------------------------------------

TEST(CodigosPKCS11, NombresYMensajes) {
  struct Caso {
    CK_RV rv;
    std::string nombre;
  };
  // The entries with an empty name are codes the table does not know. 0x80000000 has a name but
  // 0x80000001 does not, so vendor codes are not folded into CKR_VENDOR_DEFINED.
  for (const Caso& c : {Caso{0x0, "CKR_OK"},
                        Caso{0x1B, "CKR_ACTION_PROHIBITED"},
                        Caso{0x42, "CKR_AEAD_DECRYPT_FAILED"},
                        Caso{0xA0, "CKR_PIN_INCORRECT"},
                        Caso{0xA2, "CKR_PIN_LEN_RANGE"},
                        Caso{0xA4, "CKR_PIN_LOCKED"},
                        Caso{0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
                        Caso{0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"},
                        Caso{0x1B9, "CKR_PUBLIC_KEY_INVALID"},
                        Caso{0x200, "CKR_FUNCTION_REJECTED"},
                        Caso{0x202, "CKR_OPERATION_CANCEL_FAILED"},
                        Caso{0x80000000UL, "CKR_VENDOR_DEFINED"},
                        Caso{0x4, ""},
                        Caso{0x80000001UL, ""},
                        Caso{0x1C0, ""}}) {
    EXPECT_EQ(NombreCKR(c.rv), c.nombre) << std::hex << c.rv;
  }
  EXPECT_EQ(ErrorPKCS11(CKR_PIN_INCORRECT).mensaje(), "pkcs11: 0xA0: CKR_PIN_INCORRECT");
  EXPECT_EQ(ErrorPKCS11(CKR_USER_ALREADY_LOGGED_IN).mensaje(), "pkcs11: 0x100: CKR_USER_ALREADY_LOGGED_IN");
  EXPECT_EQ(ErrorPKCS11(0x3).mensaje(), "pkcs11: 0x3: CKR_SLOT_ID_INVALID");
  // An unknown code keeps its number and leaves the name empty, so the message ends in a colon and
  // a blank.
  EXPECT_EQ(ErrorPKCS11(0x8000ABCDUL).mensaje(), "pkcs11: 0x8000ABCD: ");
  // The header's own constants agree with the table.
  EXPECT_EQ(NombreCKR(CKR_SESSION_READ_WRITE_SO_EXISTS), "CKR_SESSION_READ_WRITE_SO_EXISTS");
  EXPECT_EQ(NombreCKR(CKR_CRYPTOKI_ALREADY_INITIALIZED), "CKR_CRYPTOKI_ALREADY_INITIALIZED");
}

TEST(CodigosPKCS11, SoloSeQuitanLosBlancosFinales) {
  // The leading blank and the one between the words must survive; only the last three are removed.
  const unsigned char etiqueta[8] = {' ', 'M', 'i', ' ', 'T', ' ', ' ', ' '};
  EXPECT_EQ(SinBlancosFinales(etiqueta, 8), " Mi T");
  const unsigned char conNulo[6] = {'A', 0, 'B', ' ', ' ', ' '};
  // The explicit length of 3 is needed: built from the literal alone, the expected string would
  // stop at the null and be just "A".
  EXPECT_EQ(SinBlancosFinales(conNulo, 6), std::string("A\0B", 3));
  const unsigned char blancos[4] = {' ', ' ', ' ', ' '};
  EXPECT_EQ(SinBlancosFinales(blancos, 4), "");
  const unsigned char tab[4] = {'X', '\t', ' ', ' '};
  // A tab is not padding: trimming stops at it, although it is white space.
  EXPECT_EQ(SinBlancosFinales(tab, 4), "X\t");
}

// ---- SoftHSM behind the fault-injecting driver -------------------------------------

class ConFallas : public ::testing::Test {
 protected:
  Notas lineas;  // what the choice noticed
};

TEST_F(ConFallas, InitializeFallidoNoFinaliza) {
  auto def = prueba::CrearTokenPorDefecto();
  // The last part of the setting is the value the call returns: 0x6 comes back in the note below
  // as CKR_FUNCTION_FAILED.
  prueba::EntornoDeFallas fallas({{"SELLOMAR_FALLA", "C_Initialize:1:0x6"}});
  auto e = elegirDriver({prueba::ModuloFallas()}, cargarModulo, lineas);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error() == ErrSinDriver);
  // The list must match exactly, so it also shows that C_Finalize was not called after the
  // failure.
  EXPECT_EQ(fallas.Leer().Nombres(), std::vector<std::string>{"C_Initialize"});
  EXPECT_EQ(lineas, std::vector<std::string>{"driver " + prueba::ModuloFallas() +
                                             ": está instalado pero no inicializa: pkcs11: 0x6: CKR_FUNCTION_FAILED"});
}

TEST_F(ConFallas, SinTokensSeFinalizaUnaVez) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::EntornoDeFallas fallas({{"SELLOMAR_FALLA", "C_GetSlotList:*:0x30"}});
  // The first path does not exist: it is skipped and does not appear among the installed drivers
  // named in the error.
  auto e = elegirDriver({"/nonexistent/a.so", prueba::ModuloFallas()}, cargarModulo, lineas);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(Is(e.error(), ErrNoHayTokens));
  EXPECT_EQ(e.error().mensaje(),
            "no hay tokens conectados: se probaron los controladores instalados (libsellomar_fallas.so) y "
            "ninguno detecta un token");
  // C_GetSlotList appears once because the count query already fails, so the call that would fetch
  // the slots is not made.
  EXPECT_EQ(fallas.Leer().Nombres(),
            (std::vector<std::string>{"C_Initialize", "C_GetSlotList", "C_Finalize"}));
}

TEST_F(ConFallas, ElegidoQuedaInicializadoHastaQueSeLibera) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::EntornoDeFallas fallas;
  {
    // `e` lives only inside this block. Its destruction at the closing brace is what produces the
    // logout, close and finalize checked afterwards.
    auto e = elegirDriver({prueba::ModuloFallas()}, cargarModulo, lineas);
    ASSERT_TRUE(e.has_value()) << e.error().mensaje();
    EXPECT_EQ(e->info.label, "Token de prueba");
    EXPECT_EQ(e->info.manufacturer, "SoftHSM project");
    // Read while `e` still holds the driver; moved past the block, this check would find the
    // C_Finalize of the release.
    EXPECT_EQ(fallas.Leer().Cuantas("C_Finalize"), 0);
    // The arguments: no mutex callbacks, OS locking, no reserved pointer.
    EXPECT_EQ(fallas.Leer().Lineas().front(), "C_Initialize args=ok");
  }
  // What the choice opened is let go in reverse when nobody else took it.
  EXPECT_EQ(fallas.Leer().Solo({"C_OpenSession", "C_Logout", "C_CloseSession", "C_Finalize"}),
            (std::vector<std::string>{"C_OpenSession", "C_Logout", "C_CloseSession", "C_Finalize"}));
}

TEST_F(ConFallas, LaInformacionDelTokenLlevaSusFlagsYLargosDePIN) {
  auto def = prueba::CrearTokenPorDefecto();
  // 0x10100 is CKF_PROTECTED_AUTHENTICATION_PATH (0x100) together with CKF_USER_PIN_COUNT_LOW
  // (0x10000). The injected flags are added to those of the token, not put in their place.
  prueba::EntornoDeFallas fallas({{"SELLOMAR_FALLAS_FLAGS", "0x10100"},
                                  {"SELLOMAR_FALLAS_PIN_MIN", "6"},
                                  {"SELLOMAR_FALLAS_PIN_MAX", "8"}});
  auto e = elegirDriver({prueba::ModuloFallas()}, cargarModulo, lineas);
  ASSERT_TRUE(e.has_value()) << e.error().mensaje();
  EXPECT_TRUE(e->info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
  EXPECT_TRUE(e->info.flags & CKF_USER_PIN_COUNT_LOW);
  EXPECT_TRUE(e->info.flags & CKF_TOKEN_INITIALIZED) << "SoftHSM's own flags stay";
  EXPECT_EQ(e->info.minPin, 6u);
  EXPECT_EQ(e->info.maxPin, 8u);
}

// ---- The calling layer --------------------------------------------------------------

TEST(Driver, UnaBibliotecaSinFuncionesNoCuenta) {
  // A library that loads but is no PKCS#11 driver, and a file that is no library.
  EXPECT_EQ(cargarModulo("libz.so.1"), nullptr);
  EXPECT_EQ(cargarModulo(SELLOMAR_SOURCE_DIR "/CMakeLists.txt"), nullptr);
  EXPECT_EQ(cargarModulo("/nonexistent/libnada.so"), nullptr);
  // The positive case: without it, a loader that always answered null would pass the test.
  EXPECT_NE(cargarModulo(prueba::ModuloSoftHSM()), nullptr);
}

TEST(Driver, SinInicializarODescargadoRechazaLasLlamadas) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::EntornoDeFallas fallas;
  // Loaded directly, without elegirDriver, so that the driver is still uninitialized for the first
  // call.
  auto d = Driver::Cargar(prueba::ModuloFallas());
  ASSERT_NE(d, nullptr);
  // The wrapper refuses this call on its own. The list of names at the end begins with
  // C_Initialize, so the module never saw it.
  auto antes = d->GetSlotList(true);
  ASSERT_FALSE(antes.has_value());
  EXPECT_EQ(antes.error().mensaje(), "pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED");
  ASSERT_TRUE(d->Initialize().has_value());
  // One listing reaches the module as two C_GetSlotList calls, the count and then the slots, which
  // is why the name appears twice in a row at the end.
  auto slots = d->GetSlotList(true);
  ASSERT_TRUE(slots.has_value());
  ASSERT_FALSE(slots->empty());
  auto s = d->OpenSession(slots->front(), CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ASSERT_TRUE(s.has_value()) << s.error().mensaje();
  {
    // A moved session is closed once, by its last owner.
    Sesion movida = std::move(*s);
    // The source of the move still exists until the end of the test, so it has to give up its
    // handle or the session would be closed a second time.
    EXPECT_FALSE(s->abierta());
    EXPECT_TRUE(movida.abierta());
  }
  EXPECT_EQ(fallas.Leer().Cuantas("C_CloseSession"), 1);
  d->Descargar();
  // Unloading again must have no effect: the final list holds a single C_Finalize.
  d->Descargar();
  auto despues = d->GetSlotList(true);
  ASSERT_FALSE(despues.has_value());
  EXPECT_EQ(despues.error().mensaje(), "pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED");
  // After unloading there is nothing left to finalize, so the call reports an error and does not
  // reach the module.
  EXPECT_FALSE(d->Finalize().has_value());
  // Nothing reached the driver before C_Initialize or after C_Finalize.
  EXPECT_EQ(fallas.Leer().Nombres(),
            (std::vector<std::string>{"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession",
                                      "C_Logout", "C_CloseSession", "C_Finalize"}));
}

}  // namespace
}  // namespace sellomar::pkcs11
