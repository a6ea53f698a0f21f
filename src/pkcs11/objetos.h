// The seam for object access on an open session: searching objects by
// template and reading their attributes. The loaded driver context satisfies
// it directly; tests simulate drivers through it.
//
// Internal to the token component (and its tests).
#pragma once

#include <p11-kit/pkcs11.h>

#include <utility>
#include <vector>

#include "comun/bytes.h"
#include "comun/error.h"

namespace sellomar::pkcs11 {

// A PKCS#11 attribute: its type and its raw value.
struct Atributo {
  CK_ATTRIBUTE_TYPE tipo = 0;
  Bytes valor;
};

// An attribute holding a CK_ULONG (as CKA_CLASS does), in the machine's layout.
Atributo AtributoULong(CK_ATTRIBUTE_TYPE tipo, CK_ULONG v);

class objetos {
 public:
  virtual ~objetos() = default;
  // Up to `maximo` handles and whether more may remain.
  virtual Resultado<std::pair<std::vector<CK_OBJECT_HANDLE>, bool>> FindObjects(CK_SESSION_HANDLE s,
                                                                                CK_ULONG maximo) = 0;
  virtual Resultado<> FindObjectsFinal(CK_SESSION_HANDLE s) = 0;
  virtual Resultado<> FindObjectsInit(CK_SESSION_HANDLE s, const std::vector<Atributo>& plantilla) = 0;
  // The template's types with their values (length query, then the values).
  virtual Resultado<std::vector<Atributo>> GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                                             const std::vector<Atributo>& plantilla) = 0;
};

}  // namespace sellomar::pkcs11
