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

namespace sellomar::pkcs11 {

// A search asks for at most this many handles per call...
inline constexpr CK_ULONG kPorLlamada = 16;
// ...and stops asking once this many are collected.
inline constexpr size_t kMaxObjetos = 64;

// One certificate object.
struct certEnToken {
  Bytes id;   // CKA_ID, may be empty
  Bytes der;  // CKA_VALUE exactly as read
  Certificado cert;
};

// One private-key object.
struct claveEnToken {
  CK_OBJECT_HANDLE handle = 0;
  Bytes id;       // CKA_ID, may be empty
  Bytes modulus;  // CKA_MODULUS, may be empty
};

std::vector<CK_OBJECT_HANDLE> buscar(Sesion& s, CK_OBJECT_CLASS clase);
Bytes atributo(Sesion& s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE tipo);
std::vector<certEnToken> leerCertificados(Sesion& s);
std::vector<claveEnToken> leerClaves(Sesion& s);

bool vigente(const Certificado& c, time_t t);
bool sirveParaFirmar(const Certificado& c);
bool mejorQue(const Certificado& a, const Certificado& b, time_t t);
// The best element of the list (a pointer into it), or null.
const certEnToken* elegirCertificado(const std::vector<certEnToken>& certs, time_t t);
std::optional<CK_OBJECT_HANDLE> claveDe(const certEnToken& c, const std::vector<claveEnToken>& claves);

struct CertYClave {
  certEnToken cert;
  CK_OBJECT_HANDLE clave = 0;
};
Resultado<CertYClave> elegirCertYClave(const std::vector<certEnToken>& certs,
                                       const std::vector<claveEnToken>& claves, time_t t);
void avisarSiNoEstaVigente(const Certificado& c, time_t t);

}  // namespace sellomar::pkcs11
