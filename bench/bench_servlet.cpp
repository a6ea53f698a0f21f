// The servlet client's hot paths: a run of gets to one endpoint over HTTPS
// (the connection and its TLS session are reused) and reading a full list of
// 50 digests.
#include <benchmark/benchmark.h>

#include <string>

#include "comun/base64.h"
#include "servidor/servidor.h"
#include "storage/client.h"
#include "storage/digest.h"

namespace {

using namespace sellomar;

void BM_GetsHTTPS(benchmark::State& state) {
  prueba::Opciones o;
  o.tls = true;
  o.cert = SELLOMAR_TESTCA_DIR "/servidor.pem";
  o.clave = SELLOMAR_TESTCA_DIR "/servidor.key";
  prueba::Servidor srv(o);
  if (!srv.Iniciar()) {
    state.SkipWithError(srv.MotivoError().c_str());
    return;
  }
  // The client lives outside the timed loop, so every iteration shares its transport; building it
  // inside would charge each round for a new one.
  storage::Cliente cliente;
  cliente.transporte = storage::TransporteCurl(SELLOMAR_TESTCA_DIR "/ca.pem");
  auto firma = srv.CrearFirma("documento");
  const std::string url = srv.URLRetriever();
  const auto n = state.range(0);
  for (auto _ : state) {
    // One iteration is n gets in a row: with Arg(20) the reported time covers 20 gets, not one.
    for (int64_t i = 0; i < n; ++i) {
      auto r = storage::Get(cliente, url, firma.fileid);
      // SkipWithError does not leave the loop by itself, hence the return.
      if (!r) {
        state.SkipWithError(r.error().mensaje().c_str());
        return;
      }
      benchmark::DoNotOptimize(r->data());
    }
  }
  // Counts gets rather than iterations, so the rates for 1 and 20 compare directly: 10 iterations
  // of 20 give 200 items.
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["conexiones"] = srv.Conexiones();
}
BENCHMARK(BM_GetsHTTPS)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_ParsearDigests50(benchmark::State& state) {
  std::string json = "[";
  const std::string digest =
      base64::Codificar(std::string(32, '\x5a'), base64::Alfabeto::Estandar, true);
  for (int i = 0; i < 50; ++i) {
    if (i > 0) json += ',';
    json += R"({"id":"documento-)" + std::to_string(i) + R"(","digest_b64":")" + digest + R"("})";
  }
  json += "]";
  // Each digest is encoded on its own and again within the whole list, so parsing has to undo both
  // layers. Built once, outside the timing.
  const std::string respuesta = "DIGESTS:" + base64::Codificar(json, base64::Alfabeto::Estandar, true);
  for (auto _ : state) {
    auto r = storage::ParsearDigests(respuesta);
    // The size check keeps a partly read list from passing as a fast result.
    if (!r || r->items.size() != 50) {
      state.SkipWithError("lista no leída");
      return;
    }
    benchmark::DoNotOptimize(r->items.data());
  }
  // Throughput is over the encoded answer, prefix included, not the decoded JSON.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(respuesta.size()));
}
BENCHMARK(BM_ParsearDigests50);

}  // namespace

BENCHMARK_MAIN();
