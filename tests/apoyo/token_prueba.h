// Real SoftHSM tokens for the tests: a token store in a temporary folder,
// keys and certificates made with OpenSSL, and a check of signatures against
// a certificate. Every failure of the set-up throws std::runtime_error with
// the tool's output, which GoogleTest reports as a failed test.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "comun/bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace sellomar::prueba {

inline const std::string kPINPrueba = "123456";
inline const std::string kSOPINPrueba = "12345678";
inline const std::string kEtiquetaPrueba = "Token de prueba";

// SoftHSM's PKCS#11 module.
std::string ModuloSoftHSM();

// A private key made with OpenSSL.
class ClavePrueba {
 public:
  static ClavePrueba RSA(int bits = 2048);
  static ClavePrueba EC();  // P-256
  // The RSA modulus, big-endian without leading zeros; empty for an EC key.
  Bytes Modulo() const;
  // The key as an unencrypted PKCS#8 PEM.
  std::string PKCS8PEM() const;
  // The key in DER (the traditional form for its type).
  Bytes DER() const;
  EVP_PKEY* pkey() const { return k_.get(); }

 private:
  explicit ClavePrueba(EVP_PKEY* k);
  std::shared_ptr<EVP_PKEY> k_;
};

// What a test certificate says. Validity defaults to one day ago .. one year on.
struct DatosCert {
  std::string cn = "María Pérez";
  std::string serialNumber = "CUIL 20123456789";  // empty: no such attribute
  time_t desde = time(nullptr) - 24 * 3600;
  time_t hasta = time(nullptr) + 365 * 24 * 3600;
  bool ca = false;   // basic constraints cA
  long serie = 1;    // the certificate's own serial number
  // keyUsage as OpenSSL's configuration writes it; empty: a signing
  // certificate's ("digitalSignature,nonRepudiation", a CA's "keyCertSign,cRLSign");
  // "-": no keyUsage extension.
  std::string usoDeClave;
  // extendedKeyUsage ("clientAuth", "clientAuth,emailProtection"); empty: none.
  std::string usoExtendido;
};

// A self-signed DER certificate for the key's public half.
Bytes HacerCertificado(const ClavePrueba& clave, const DatosCert& d = {});

// A SoftHSM token store in a new temporary folder, with one initialized token
// (PIN kPINPrueba, SO PIN kSOPINPrueba). SOFTHSM2_CONF points at its
// softhsm2.conf for this process (and the tools it starts) until it is
// destroyed; then the folder is removed and the variable restored.
class TokenPrueba {
 public:
  // `inicializar` false leaves the store with SoftHSM's free slot only. Note
  // that SoftHSM still reports a (not initialized) token in that slot: opening
  // it fails with "OpenSession: pkcs11: 0xE1: CKR_TOKEN_NOT_RECOGNIZED
  // (driver libsofthsm2.so)", not with ErrNoHayTokens.
  // `pin` is the user PIN the token is initialized with.
  explicit TokenPrueba(std::string etiqueta = kEtiquetaPrueba, bool inicializar = true,
                       std::string pin = kPINPrueba);
  ~TokenPrueba();
  TokenPrueba(const TokenPrueba&) = delete;
  TokenPrueba& operator=(const TokenPrueba&) = delete;

  // Imports a private key (and its public key) with CKA_ID = idHex
  // ("01", "a1b2"...; empty: no CKA_ID).
  void ImportarClave(const ClavePrueba& clave, const std::string& idHex, const std::string& etiqueta = "firma");
  // Imports only the private key, marked CKA_ALWAYS_AUTHENTICATE: the token
  // asks for the PIN again before each signature with it. Written with
  // pkcs11-tool, whose key object carries the modulus and no public key.
  void ImportarClavePINEnCadaFirma(const ClavePrueba& clave, const std::string& idHex,
                                   const std::string& etiqueta = "firma");
  // Imports a certificate object with that CKA_ID (empty: none).
  void ImportarCertificado(const Bytes& der, const std::string& idHex, const std::string& etiqueta = "cert");

  // Initializes another token in the store's free slot (same PINs); the
  // imports that follow go to the token `Usar` names.
  void InicializarOtro(const std::string& etiqueta);
  void Usar(const std::string& etiqueta) { etiqueta_ = etiqueta; }

  const std::string& Etiqueta() const { return etiqueta_; }
  const std::string& Carpeta() const { return carpeta_; }
  std::string Conf() const { return carpeta_ + "/softhsm2.conf"; }

 private:
  std::string etiqueta_;
  std::string pin_;
  std::string carpeta_;
  bool habiaConf_ = false;
  std::string confAnterior_;
};

// The token the flows use: label "Token de prueba", PIN "123456", one RSA-2048
// key and its certificate (CN "María Pérez", serialNumber
// "CUIL 20123456789"), both with CKA_ID 01.
struct TokenPorDefecto {
  std::unique_ptr<TokenPrueba> token;
  Bytes certDER;
};
// With `pinEnCadaFirma` the key is imported with CKA_ALWAYS_AUTHENTICATE.
TokenPorDefecto CrearTokenPorDefecto(bool pinEnCadaFirma = false);

// True when `firma` is a valid RSA PKCS#1 v1.5 SHA-256 signature over the
// 32-byte digest for the certificate's public key.
bool VerificaFirma(const Bytes& certDER, const Bytes& digest32, const Bytes& firma);

// SHA-256 of a text.
Bytes SHA256De(const std::string& texto);

}  // namespace sellomar::prueba
