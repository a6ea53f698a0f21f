// The servlet operations of the flows, each one exchange (or, for the digest
// wait, a series of them) through the run's client.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "comun/bytes.h"
#include "comun/error.h"
#include "storage/client.h"
#include "storage/digest.h"
#include "storage/sobre.h"

namespace sellomar::storage {

Resultado<Envelope> FetchEnvelope(const Cliente& cliente, const std::string& url,
                                  const std::string& fileid);
// Fetched and checked: counts within the batch limit and agreeing.
Resultado<Manifest> FetchManifest(const Cliente& cliente, const std::string& url,
                                  const std::string& manifestId);

Resultado<> PostCert(const Cliente& cliente, const std::string& url, const std::string& id,
                     const Bytes& der);
Resultado<> PostFirmas(const Cliente& cliente, const std::string& url, const std::string& id,
                       const std::vector<FirmaItem>& items);
Resultado<> PostCancel(const Cliente& cliente, const std::string& url, const std::string& id);
Resultado<> PostBatchStatus(const Cliente& cliente, const std::string& url, const std::string& id,
                            const std::string& palabra);

// Asks until the digests are ready, on the client's clock.
Resultado<std::vector<DigestItem>> esperarDigests(const Cliente& cliente, const std::string& url,
                                                  const std::string& id,
                                                  std::chrono::nanoseconds limite,
                                                  std::chrono::nanoseconds primera,
                                                  std::chrono::nanoseconds maxima);
// esperarDigests with 120 s, 500 ms and 2 s.
Resultado<std::vector<DigestItem>> EsperarDigests(const Cliente& cliente, const std::string& url,
                                                  const std::string& id);

}  // namespace sellomar::storage
