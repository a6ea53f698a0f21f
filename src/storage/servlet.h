// The servlet operations of the flows, each one exchange (or, for the digest
// wait, a series of them) through the run's client.
#pragma once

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
// The control words go out even when the client's clock says the run was
// interrupted: telling the server is what an interruption leads to.
Resultado<> PostCancel(const Cliente& cliente, const std::string& url, const std::string& id);
Resultado<> PostBatchStatus(const Cliente& cliente, const std::string& url, const std::string& id,
                            const std::string& palabra);

// Asks until the digests are ready, on the client's clock and schedule. An
// interruption (the client's clock says so before a get, during one or after
// a pause) ends the wait at once with "espera de los documentos
// interrumpida", which Is ErrInterrumpido.
Resultado<std::vector<DigestItem>> EsperarDigests(const Cliente& cliente, const std::string& url,
                                                  const std::string& id);

}  // namespace sellomar::storage
