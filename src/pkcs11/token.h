// Token access: find a token through the PKCS#11 drivers, describe it, log in,
// sign SHA-256 digests and close everything.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "comun/bytes.h"
#include "comun/error.h"

namespace sellomar::pkcs11 {

// What the PIN dialog shows of the token and of the certificate chosen
// before login.
struct TokenInfo {
  std::string Label;
  std::string Manufacturer;
  std::string Subject;
  std::string SerialNumber;
  std::string ValidUntil;  // dd/mm/yyyy, local time
};

extern const Error ErrNoHayTokens;
extern const Error ErrSinDriver;
extern const Error ErrSinCertificado;
extern const Error ErrSinClave;
extern const Error ErrTokenBloqueado;

class Token;

// Signs 32-byte SHA-256 digests with the token's private key (RSA PKCS#1 v1.5).
class Signer {
 public:
  Resultado<Bytes> Sign(const Bytes& digest) const;

 private:
  friend class Token;
  explicit Signer(Token* t) : token_(t) {}
  Token* token_;
};

// One opened token. Close() releases the session, the module and the library
// exactly once; the destructor closes a token that was not closed.
class Token {
 public:
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Logs in and settles the certificate and key that sign. The PIN is not kept.
  Resultado<> Login(std::string_view pin);
  // The signing certificate's DER bytes; empty before a successful login.
  const Bytes& CertificateDER() const;
  Signer GetSigner();
  void Close();

  // Built by the opening code; Impl is private to the token component.
  struct Impl;
  explicit Token(std::unique_ptr<Impl> impl);

 private:
  friend class Signer;
  std::unique_ptr<Impl> impl_;
};

struct Apertura {
  std::unique_ptr<Token> token;
  TokenInfo info;
};

// An empty path tries the built-in driver list; otherwise only that path.
Resultado<Apertura> Open(const std::string& ruta);

// Number of tokens closed by this process (each Close that released a token).
// Lets tests check that every opened token was closed exactly once.
int TokensCerrados();

}  // namespace sellomar::pkcs11
