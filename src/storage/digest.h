// Certificate, digest and signature messages: the texts put and got.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "comun/bytes.h"
#include "comun/error.h"

namespace sellomar::storage {

struct DigestItem {
  std::string ID;
  std::string DigestB64;

  // The 32 digest bytes, or an error naming the item.
  Resultado<Bytes> Digest() const;
};

struct FirmaItem {
  std::string ID;
  std::string SigB64;
};

struct RespuestaDigests {
  std::vector<DigestItem> items;
  bool pending = false;
};

std::string CodificarCert(const Bytes& der);
Resultado<std::string> CodificarFirmas(const std::vector<FirmaItem>& items);
Resultado<RespuestaDigests> ParsearDigests(std::string_view respuesta);

}  // namespace sellomar::storage
