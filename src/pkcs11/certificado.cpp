#include "certificado.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "pkcs11/token.h"

namespace sellomar::pkcs11 {
namespace {

struct LiberarX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct LiberarBN {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct LiberarCtx {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The text of OpenSSL's last error, and an empty queue afterwards.
std::string errorOpenSSL() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "formato inválido";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The first entry of the name with that NID, as UTF-8; empty when absent.
std::string entradaDelNombre(const X509_NAME* nombre, int nid) {
  if (nombre == nullptr) return "";
  int i = X509_NAME_get_index_by_NID(nombre, nid, -1);
  if (i < 0) return "";
  const X509_NAME_ENTRY* e = X509_NAME_get_entry(nombre, i);
  const ASN1_STRING* dato = X509_NAME_ENTRY_get_data(e);
  if (dato == nullptr) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, dato);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

// Document signing in an extendedKeyUsage: id-kp-documentSigning (RFC 9336)
// and the older vendor OID many signing certificates still carry.
bool firmaDocumentos(const ASN1_OBJECT* o) {
  static const char* const kFirma[] = {"1.3.6.1.5.5.7.3.36", "1.3.6.1.4.1.311.10.3.12"};
  char texto[80];
  if (OBJ_obj2txt(texto, sizeof texto, o, 1) <= 0) return false;
  for (const char* f : kFirma) {
    if (std::string_view(texto) == f) return true;
  }
  return false;
}

// What a certificate's extensions say its key is for.
struct Proposito {
  bool firma = false;        // nonRepudiation, or document signing in the EKU
  bool autenticar = false;   // purposes named, none of them signing documents
  bool usoIlegible = false;  // a keyUsage extension that does not decode
};

Proposito propositoDe(X509* x) {
  Proposito p;
  bool usoSinNoRepudio = false;
  if (X509_get_ext_by_NID(x, NID_key_usage, -1) >= 0) {
    int critico = 0;
    auto* uso = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &critico, nullptr));
    if (uso == nullptr) {
      // Undecodable, or there twice (critico -2): nothing it says is known.
      p.usoIlegible = true;
    } else {
      // Bit 1: nonRepudiation (contentCommitment).
      const bool noRepudio = ASN1_BIT_STRING_get_bit(uso, 1) != 0;
      p.firma = noRepudio;
      usoSinNoRepudio = !noRepudio;
      ASN1_BIT_STRING_free(uso);
    }
  }
  bool soloOtrosPropositos = false;
  int critico = 0;
  auto* usos = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &critico, nullptr));
  if (usos != nullptr) {
    const int n = sk_ASN1_OBJECT_num(usos);
    soloOtrosPropositos = n > 0;
    for (int i = 0; i < n; ++i) {
      const ASN1_OBJECT* o = sk_ASN1_OBJECT_value(usos, i);
      if (firmaDocumentos(o)) {
        p.firma = true;
        soloOtrosPropositos = false;
      } else if (OBJ_obj2nid(o) == NID_anyExtendedKeyUsage) {
        soloOtrosPropositos = false;
      }
    }
    sk_ASN1_OBJECT_pop_free(usos, ASN1_OBJECT_free);
  }
  ERR_clear_error();
  p.autenticar = !p.firma && !p.usoIlegible && (usoSinNoRepudio || soloOtrosPropositos);
  return p;
}

Resultado<time_t> instante(const ASN1_TIME* t, const char* cual) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return Fallo(fmt::format("certificado X.509 inválido: fecha {} ilegible", cual));
  }
  return timegm(&tm);
}

}  // namespace

Resultado<Certificado> Certificado::DesdeDER(const Bytes& der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  std::unique_ptr<X509, LiberarX509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Fallo("certificado X.509 inválido: " + errorOpenSSL());
  if (p != der.data() + der.size()) return Fallo("certificado X.509 inválido: datos sobrantes");

  Certificado c;
  const X509_NAME* sujeto = X509_get_subject_name(x.get());
  c.cn_ = entradaDelNombre(sujeto, NID_commonName);
  c.serialNumber_ = entradaDelNombre(sujeto, NID_serialNumber);

  auto desde = instante(X509_get0_notBefore(x.get()), "de inicio");
  if (!desde) return Fallo(desde.error());
  auto hasta = instante(X509_get0_notAfter(x.get()), "de fin");
  if (!hasta) return Fallo(hasta.error());
  c.desde_ = *desde;
  c.hasta_ = *hasta;

  // Computes the cached extension flags; EXFLAG_CA means basic constraints
  // with cA set.
  const uint32_t extensiones = X509_get_extension_flags(x.get());
  c.ca_ = (extensiones & EXFLAG_CA) != 0;
  const Proposito proposito = propositoDe(x.get());
  c.autenticar_ = proposito.autenticar;
  c.usoIlegible_ = proposito.usoIlegible;

  EVP_PKEY* clave = X509_get0_pubkey(x.get());
  if (clave != nullptr && EVP_PKEY_get_base_id(clave) == EVP_PKEY_RSA) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(clave, OSSL_PKEY_PARAM_RSA_N, &n) == 1 && n != nullptr) {
      std::unique_ptr<BIGNUM, LiberarBN> guarda(n);
      c.modulo_.resize(static_cast<size_t>(BN_num_bytes(n)));
      BN_bn2bin(n, c.modulo_.data());
      c.rsa_ = true;
    }
  }

  const ASN1_INTEGER* serie = X509_get0_serialNumber(x.get());
  std::unique_ptr<BIGNUM, LiberarBN> bn(ASN1_INTEGER_to_BN(serie, nullptr));
  if (!bn) return Fallo("certificado X.509 inválido: " + errorOpenSSL());
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return Fallo("certificado X.509 inválido: " + errorOpenSSL());
  std::string s(hex);
  OPENSSL_free(hex);
  // BN_bn2hex writes whole bytes in upper case: drop leading zeros, lower the case.
  bool negativo = !s.empty() && s[0] == '-';
  std::string digitos = negativo ? s.substr(1) : s;
  size_t primero = digitos.find_first_not_of('0');
  digitos = primero == std::string::npos ? "0" : digitos.substr(primero);
  for (char& ch : digitos) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.serie_ = (negativo ? "-" : "") + digitos;
  ERR_clear_error();
  return c;
}

std::string FechaLocal(time_t t) {
  struct tm tm {};
  (void)localtime_r(&t, &tm);
  // Always a four-digit year, also before year 1000 (strftime's %Y does not pad).
  return fmt::format("{:02}/{:02}/{:04}", tm.tm_mday, tm.tm_mon + 1, 1900L + tm.tm_year);
}

Resultado<> VerificarFirma(const Bytes& certDER, const Bytes& digest, const Bytes& firma) {
  ERR_clear_error();
  const unsigned char* p = certDER.data();
  std::unique_ptr<X509, LiberarX509> x(d2i_X509(nullptr, &p, static_cast<long>(certDER.size())));
  EVP_PKEY* clave = x ? X509_get0_pubkey(x.get()) : nullptr;
  bool valida = false;
  if (clave != nullptr && EVP_PKEY_get_base_id(clave) == EVP_PKEY_RSA) {
    // PKCS#1 v1.5 with SHA-256: the signature must open to the DigestInfo of
    // exactly this digest.
    std::unique_ptr<EVP_PKEY_CTX, LiberarCtx> ctx(EVP_PKEY_CTX_new(clave, nullptr));
    valida = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
             EVP_PKEY_verify(ctx.get(), firma.data(), firma.size(), digest.data(), digest.size()) == 1;
  }
  ERR_clear_error();
  if (!valida) return Fallo("la firma no se verifica con el certificado");
  return {};
}

}  // namespace sellomar::pkcs11
