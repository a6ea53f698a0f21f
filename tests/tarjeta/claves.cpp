// The slots' keys and certificates: reading them from files and the raw RSA operation.
#include "claves.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>

namespace emulador {

EVP_PKEY* LeerClave(const std::string& ruta) {
  FILE* f = std::fopen(ruta.c_str(), "rb");
  if (f == nullptr) Morir("no se puede leer " + ruta);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  (void)std::fclose(f);
  if (k == nullptr) Morir("clave ilegible (PEM): " + ruta);
  // Checked once at loading, so a key that comes back from here has a 256-byte modulus. The caller
  // owns it.
  if (EVP_PKEY_get_bits(k) != 2048 || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
    Morir("la clave no es RSA-2048: " + ruta);
  }
  return k;
}

Bytes LeerCertificado(const std::string& ruta) {
  const std::string datos = LeerArchivo(ruta);
  X509* x = nullptr;
  // The PEM marker picks the decoder; without it the bytes are taken as DER.
  if (datos.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(datos.data(), static_cast<int>(datos.size()));
    x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  } else {
    // d2i_X509 advances the pointer it is given, hence a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(datos.data());
    x = d2i_X509(nullptr, &p, static_cast<long>(datos.size()));
  }
  if (x == nullptr) Morir("certificado ilegible: " + ruta);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases it
  // after the copy. Encoding again gives DER from either input format.
  const int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

std::optional<Bytes> RsaCrudo(EVP_PKEY* clave, const Bytes& bloque) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(clave, nullptr);
  std::optional<Bytes> out;
  size_t n = 0;
  // No padding is added, so the block must be as long as the modulus: 256 bytes for RSA-2048. The
  // call with a null output only asks for the size.
  if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &n, bloque.data(), bloque.size()) == 1) {
    Bytes firma(n);
    if (EVP_PKEY_sign(ctx, firma.data(), &n, bloque.data(), bloque.size()) == 1) {
      firma.resize(n);
      out = std::move(firma);
    }
  }
  // Every failure ends here with out still empty; freeing a null context does nothing.
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace emulador
