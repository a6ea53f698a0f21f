// A parsed X.509 certificate: what the token component looks at.
//
// Internal to the token component (and its tests).
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "comun/bytes.h"
#include "comun/error.h"

using X509 = struct x509_st;

namespace sellomar::pkcs11 {

class Certificado {
 public:
  // Parses one DER certificate; trailing bytes are refused.
  static Resultado<Certificado> DesdeDER(const Bytes& der);

  // Subject common name and subject serialNumber attribute (2.5.4.5); empty
  // when absent.
  const std::string& CN() const { return cn_; }
  const std::string& SerialNumber() const { return serialNumber_; }
  // Start and end of validity.
  time_t NotBefore() const { return desde_; }
  time_t NotAfter() const { return hasta_; }
  // Basic constraints with cA set.
  bool EsCA() const { return ca_; }
  // The public key is an RSA key.
  bool EsRSA() const { return rsa_; }
  // The RSA modulus, big-endian, no leading zeros; empty for other keys.
  const Bytes& Modulo() const { return modulo_; }
  // The certificate's own serial number in lower-case hexadecimal.
  const std::string& SerieHex() const { return serie_; }
  // Its key is meant to authenticate, not to sign documents: no
  // nonRepudiation (contentCommitment) in its keyUsage and no document signing
  // in its extendedKeyUsage, and either a keyUsage without nonRepudiation or
  // an extendedKeyUsage naming only other purposes (clientAuth, smart-card
  // logon, emailProtection, serverAuth...; anyExtendedKeyUsage names all).
  // False when neither extension says so (no extensions at all included).
  bool ParaAutenticar() const { return autenticar_; }
  // Its keyUsage extension cannot be decoded (or is there twice): what the
  // key is for is unknown.
  bool UsoIlegible() const { return usoIlegible_; }

 private:
  Certificado() = default;
  std::string cn_, serialNumber_, serie_;
  time_t desde_ = 0, hasta_ = 0;
  bool ca_ = false, rsa_ = false, autenticar_ = false, usoIlegible_ = false;
  Bytes modulo_;
};

// dd/mm/yyyy of an instant in the machine's local time zone.
std::string FechaLocal(time_t t);

}  // namespace sellomar::pkcs11
