// From the click to the PIN dialog, for a batch: the link handled until the
// PIN prompt is asked for, with the test server holding back every answer and
// a driver that takes its time to open the token (as a card does). Measured
// for the flow as it runs (the manifest read while the token opens) and for
// the same two steps one after the other (the flow's earlier order: the
// manifest, then the token, then its PIN state, then the dialog).
//
//   hasta_el_pin [DEMORA_SERVIDOR_MS=300] [DEMORA_DRIVER_MS=300] [RONDAS=7]
//
// Prints the median and the extremes of each, in milliseconds.
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "apoyo_ui/puente_guionado.h"
#include "app/ajustes.h"
#include "app/corrida.h"
#include "app/flujos.h"
#include "comun/log.h"
#include "servidor/servidor.h"
#include "storage/servlet.h"
#include "uri/parse.h"

using namespace sellomar;
using Cronometro = std::chrono::steady_clock;

namespace {

double ms(Cronometro::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void resumir(const char* nombre, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s mediana %7.1f ms  (mín %7.1f, máx %7.1f, %zu rondas)\n", nombre, v[v.size() / 2],
              v.front(), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int demoraServidor = argc > 1 ? std::atoi(argv[1]) : 300;
  const int demoraDriver = argc > 2 ? std::atoi(argv[2]) : 300;
  const int rondas = argc > 3 ? std::atoi(argv[3]) : 7;

  const prueba::TokenPorDefecto token = prueba::CrearTokenPorDefecto();
  prueba::EntornoDeFallas driver{{"SELLOMAR_DEMORA", "C_Initialize:" + std::to_string(demoraDriver)}};
  prueba::Opciones o;
  o.tls = true;
  o.cert = SELLOMAR_TESTCA_DIR "/servidor.pem";
  o.clave = SELLOMAR_TESTCA_DIR "/servidor.key";
  prueba::Servidor srv(o);
  if (!srv.Iniciar()) {
    std::fprintf(stderr, "servidor: %s\n", srv.MotivoError().c_str());
    return 1;
  }
  prueba::Falla lento;
  lento.demoraMs = demoraServidor;
  srv.AgregarFalla(lento);

  app::Ajustes ajustes = app::AjustesDeCompilacion();
  app::Corrida corrida(ajustes);
  corrida.drivers = {prueba::ModuloFallas()};

  std::atomic<bool> dialogo{false};
  Cronometro::time_point enElDialogo{};
  // The log lines go nowhere: the dialog is timed as it opens.
  log::UsarDescriptor(open("/dev/null", O_WRONLY | O_CLOEXEC));

  std::vector<double> juntos, seguidos;
  for (int i = 0; i < rondas; ++i) {
    // The flow, up to the dialog (cancelled there).
    {
      const auto t = srv.CrearTanda({"uno", "dos", "tres"});
      auto p = uri::Parse(corrida.hosts, t.link);
      if (!p) return 1;
      prueba::ReiniciarGuion();
      dialogo = false;
      prueba::AlPedirPIN([&](int) {
        if (!dialogo) {
          enElDialogo = Cronometro::now();
          dialogo = true;
        }
      });
      const auto inicio = Cronometro::now();
      (void)app::handleBatch(corrida, *p);
      if (!dialogo) {
        std::fprintf(stderr, "el flujo no llegó al diálogo del PIN\n");
        return 1;
      }
      juntos.push_back(ms(enElDialogo - inicio));
    }
    // The same two steps one after the other.
    {
      const auto t = srv.CrearTanda({"uno", "dos", "tres"});
      auto p = uri::Parse(corrida.hosts, t.link);
      if (!p) return 1;
      const auto inicio = Cronometro::now();
      auto m = storage::FetchManifest(corrida.cliente, p->RtServlet, p->Manifest);
      if (!m || !m->ValidarV2()) return 1;
      auto a = pkcs11::Open(corrida.drivers).apertura;
      if (!a) return 1;
      (void)a->token->EstadoDelPIN();
      seguidos.push_back(ms(Cronometro::now() - inicio));
      a->token->Close();
    }
  }
  std::printf("servidor: %d ms por respuesta; driver: %d ms al abrir\n", demoraServidor, demoraDriver);
  resumir("a la vez (el flujo)", juntos);
  resumir("uno tras otro", seguidos);
  srv.Detener();
  return 0;
}
