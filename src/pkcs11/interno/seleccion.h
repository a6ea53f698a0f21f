// Reading certificate and private-key objects from a session and deciding
// which certificate, and which key, sign.
//
// Internal to the token component (and its tests).
#pragma once

#include <p11-kit/pkcs11.h>

#include <ctime>
#include <optional>
#include <vector>

#include "comun/bytes.h"
#include "comun/error.h"
#include "certificado.h"
#include "driver.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

// A search asks for the handles it still lacks to reach this many, until it
// has them or a call brings none.
inline constexpr CK_ULONG kMaxObjetos = 64;

// One certificate object.
struct certEnToken {
  Bytes id;   // CKA_ID, may be empty
  Bytes der;  // CKA_VALUE exactly as read
  Certificado cert;
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
};

// One key object.
struct claveEnToken {
  CK_OBJECT_HANDLE handle = 0;
  Bytes id;       // CKA_ID, may be empty
  Bytes modulus;  // CKA_MODULUS, may be empty
  bool pinEnCadaFirma = false;  // CKA_ALWAYS_AUTHENTICATE (private keys)
};

std::vector<CK_OBJECT_HANDLE> buscar(Sesion& s, CK_OBJECT_CLASS clase);
// One attribute's value; empty when the object lacks or hides it, or the read
// fails (noted when the driver reported an impossible length; so are the
// objects the readings below pass over).
Bytes atributo(Sesion& s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE tipo, Notas& notas);
// The certificates on the session, in one attribute read per object; objects
// already read (`conocidos`, by handle) are not read again.
std::vector<certEnToken> leerCertificados(Sesion& s, Notas& notas, const std::vector<certEnToken>& conocidos = {});
// Private keys (CKO_PRIVATE_KEY, with CKA_ALWAYS_AUTHENTICATE) or public
// keys, in one attribute read per object.
std::vector<claveEnToken> leerClaves(Sesion& s, Notas& notas, CK_OBJECT_CLASS clase = CKO_PRIVATE_KEY);

bool vigente(const Certificado& c, time_t t);
bool sirveParaFirmar(const Certificado& c);
// The ranking: not a CA first; then a keyUsage that decodes; then a key
// meant to sign documents over one meant to authenticate
// (Certificado::ParaAutenticar); then valid at `t`; then the latest expiry.
bool mejorQue(const Certificado& a, const Certificado& b, time_t t);
// The best element of the list (a pointer into it), or null.
const certEnToken* elegirCertificado(const std::vector<certEnToken>& certs, time_t t);
// The certificate's key: the first whose modulus is the certificate's; else,
// unless the certificate is RSA and some key's modulus is known, the first
// with the same non-empty CKA_ID.
std::optional<CK_OBJECT_HANDLE> claveDe(const certEnToken& c, const std::vector<claveEnToken>& claves);

struct CertYClave {
  certEnToken cert;
  CK_OBJECT_HANDLE clave = 0;
  bool pinEnCadaFirma = false;  // the key's CKA_ALWAYS_AUTHENTICATE
};
Resultado<CertYClave> elegirCertYClave(const std::vector<certEnToken>& certs,
                                       const std::vector<claveEnToken>& claves, time_t t, Notas& notas);
// Notes a certificate that is not valid at `t`.
void avisarSiNoEstaVigente(const Certificado& c, time_t t, Notas& notas);

}  // namespace sellomar::pkcs11
