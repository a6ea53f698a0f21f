// Certificate, digest and signature messages and the wait for the digests.
#pragma once

#include <chrono>
#include <functional>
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
Resultado<> PostCert(const std::string& url, const std::string& id, const Bytes& der);
Resultado<std::string> CodificarFirmas(const std::vector<FirmaItem>& items);
Resultado<> PostFirmas(const std::string& url, const std::string& id,
                       const std::vector<FirmaItem>& items);
Resultado<RespuestaDigests> ParsearDigests(std::string_view respuesta);

std::chrono::nanoseconds siguienteEspera(std::chrono::nanoseconds dormido,
                                         std::chrono::nanoseconds maxima);
Resultado<std::vector<DigestItem>> esperarDigests(const std::string& url, const std::string& id,
                                                  std::chrono::nanoseconds limite,
                                                  std::chrono::nanoseconds primera,
                                                  std::chrono::nanoseconds maxima);
// esperarDigests with 120 s, 500 ms and 2 s.
Resultado<std::vector<DigestItem>> EsperarDigests(const std::string& url, const std::string& id);

Resultado<> PostCancel(const std::string& url, const std::string& id);
Resultado<> PostBatchStatus(const std::string& url, const std::string& id,
                            const std::string& palabra);

// The clock and the sleep of the digest wait. Tests swap in virtual time;
// the default is the monotonic clock and a real sleep.
struct Reloj {
  std::function<std::chrono::steady_clock::time_point()> ahora;
  std::function<void(std::chrono::nanoseconds)> dormir;
};
void UsarReloj(Reloj reloj);
void UsarRelojDelSistema();

}  // namespace sellomar::storage
