// A PKCS#11 driver for the tests: it forwards every call to SoftHSM's module
// and, when told through the environment, makes one call fail the way a real
// token can (a locked PIN, a failed signature) but SoftHSM won't on demand.
//
//   SELLOMAR_FALLA_LOGIN=0xA4    C_Login answers this code
//   SELLOMAR_FALLA_FIRMA=N       the N-th C_SignInit since C_Initialize fails
//                                with CKR_DEVICE_ERROR
//   SELLOMAR_SIN_TOKENS=1        no slot holds a token
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>

namespace {

void* biblioteca = nullptr;
CK_FUNCTION_LIST_PTR real = nullptr;
CK_FUNCTION_LIST propia;
unsigned long firmasIniciadas = 0;

unsigned long Entorno(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v ? std::strtoul(v, nullptr, 0) : 0;
}

CK_RV Inicializar(CK_VOID_PTR args) {
  firmasIniciadas = 0;
  return real->C_Initialize(args);
}

CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_UTF8CHAR_PTR pin, CK_ULONG largo) {
  if (const unsigned long codigo = Entorno("SELLOMAR_FALLA_LOGIN"); codigo != 0) return codigo;
  return real->C_Login(s, u, pin, largo);
}

CK_RV IniciarFirma(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  ++firmasIniciadas;
  if (firmasIniciadas == Entorno("SELLOMAR_FALLA_FIRMA")) return CKR_DEVICE_ERROR;
  return real->C_SignInit(s, m, k);
}

CK_RV ListarRanuras(CK_BBOOL conToken, CK_SLOT_ID_PTR lista, CK_ULONG_PTR cuenta) {
  if (Entorno("SELLOMAR_SIN_TOKENS") != 0 && conToken && cuenta != nullptr) {
    *cuenta = 0;
    return CKR_OK;
  }
  return real->C_GetSlotList(conToken, lista, cuenta);
}

__attribute__((destructor)) void Descargar() {
  if (biblioteca) dlclose(biblioteca);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR lista) {
  if (lista == nullptr) return CKR_ARGUMENTS_BAD;
  if (real == nullptr) {
    biblioteca = dlopen(SELLOMAR_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!biblioteca) return CKR_GENERAL_ERROR;
    auto obtener = reinterpret_cast<CK_C_GetFunctionList>(dlsym(biblioteca, "C_GetFunctionList"));
    if (!obtener || obtener(&real) != CKR_OK) return CKR_GENERAL_ERROR;
    propia = *real;
    propia.C_Initialize = Inicializar;
    propia.C_Login = Login;
    propia.C_SignInit = IniciarFirma;
    propia.C_GetSlotList = ListarRanuras;
  }
  *lista = &propia;
  return CKR_OK;
}
