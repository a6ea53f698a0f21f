// The launch-link wait, driven by a simulated event loop with a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ui/arranque.h"

namespace sellomar::ui {
namespace {

// What the desktop delivers, and when.
struct Suceso {
  double t;
  enum Tipo { Lanzado, Link } tipo;
  std::optional<std::string> link;  // for Link: nullopt is an event without text
};

// The event loop as the machine sees it: a scheduled stop that fires at its
// time unless cancelled, and the stop requests.
struct Bucle {
  double ahora = 0;
  std::optional<double> corteProgramado;
  std::vector<double> programaciones;  // the waits asked for
  int cancelaciones = 0;
  std::vector<double> detenciones;     // when the loop was told to stop
  // When the scheduled stop and a delivery fall on the same instant, which
  // one the loop handles first.
  bool corteAntesQueSuceso = false;

  Arranque::Acciones Acciones() {
    Arranque::Acciones a;
    a.programarCorte = [this](double s) {
      programaciones.push_back(s);
      corteProgramado = ahora + s;
    };
    a.cancelarCorte = [this] {
      ++cancelaciones;
      corteProgramado.reset();
    };
    a.detenerBucle = [this] { detenciones.push_back(ahora); };
    return a;
  }

  // Delivers every event, also after the stop, to show that later ones change
  // nothing; the stop time is the first entry of `detenciones`.
  void Correr(Arranque& m, std::vector<Suceso> sucesos) {
    std::stable_sort(sucesos.begin(), sucesos.end(),
                     [](const Suceso& a, const Suceso& b) { return a.t < b.t; });
    for (const auto& s : sucesos) {
      dispararCorteHasta(m, s.t, corteAntesQueSuceso);
      ahora = s.t;
      if (s.tipo == Suceso::Lanzado) {
        m.lanzamientoTerminado();
      } else {
        m.recibir(s.link);
      }
    }
    dispararCorteHasta(m, 1e9, true);
  }

  void dispararCorteHasta(Arranque& m, double t, bool inclusive) {
    if (corteProgramado && (*corteProgramado < t || (inclusive && *corteProgramado == t))) {
      ahora = *corteProgramado;
      corteProgramado.reset();
      m.cortar();
    }
  }
};

TEST(Arranque, LinkDuranteElLanzamientoCortaAlTerminarDeLanzar) {
  Bucle b;
  Arranque m(2.0, b.Acciones());
  EXPECT_TRUE(m.corriendo());
  EXPECT_FALSE(m.lanzada());
  b.Correr(m, {{0.1, Suceso::Link, "kyvfirma://sign?fileid=1"}, {0.4, Suceso::Lanzado, {}}});
  EXPECT_EQ(b.detenciones, (std::vector<double>{0.4}));
  EXPECT_TRUE(b.programaciones.empty());
  ASSERT_TRUE(m.uri().has_value());
  EXPECT_EQ(*m.uri(), "kyvfirma://sign?fileid=1");
  EXPECT_TRUE(m.lanzada());
  EXPECT_FALSE(m.corriendo());
}

TEST(Arranque, LinkUnSegundoDespuesCortaEnEseMomento) {
  Bucle b;
  Arranque m(2.0, b.Acciones());
  b.Correr(m, {{0.3, Suceso::Lanzado, {}}, {1.3, Suceso::Link, "kyvfirma://batch?x=1"}});
  EXPECT_EQ(b.programaciones, (std::vector<double>{2.0}));
  EXPECT_EQ(b.detenciones, (std::vector<double>{1.3}));
  EXPECT_EQ(b.cancelaciones, 1);
  EXPECT_FALSE(b.corteProgramado.has_value());
  EXPECT_EQ(m.uri(), std::optional<std::string>("kyvfirma://batch?x=1"));
}

TEST(Arranque, SinLinkCortaAlCumplirseLaEsperaDesdeElLanzamiento) {
  Bucle b;
  Arranque m(2.0, b.Acciones());
  b.Correr(m, {{0.7, Suceso::Lanzado, {}}});
  EXPECT_EQ(b.detenciones, (std::vector<double>{2.7}));
  EXPECT_FALSE(m.uri().has_value());
  EXPECT_FALSE(m.corriendo());
}

TEST(Arranque, GanaElPrimerLink) {
  for (double lanzado : {0.0, 1.0}) {
    Bucle b;
    Arranque m(2.0, b.Acciones());
    b.Correr(m, {{0.5, Suceso::Link, "kyvfirma://primero"},
                 {0.6, Suceso::Link, "kyvfirma://segundo"},
                 {lanzado, Suceso::Lanzado, {}}});
    EXPECT_EQ(m.uri(), std::optional<std::string>("kyvfirma://primero")) << lanzado;
    EXPECT_EQ(b.detenciones.size(), 1u) << lanzado;
    EXPECT_EQ(b.detenciones[0], std::max(lanzado, 0.5)) << lanzado;
  }
}

TEST(Arranque, SucesoSinTextoSeIgnoraYLaEsperaSigue) {
  Bucle b;
  Arranque m(2.0, b.Acciones());
  b.Correr(m, {{0.0, Suceso::Link, std::nullopt},
               {0.2, Suceso::Lanzado, {}},
               {0.9, Suceso::Link, std::nullopt},
               {1.5, Suceso::Link, "kyvfirma://tarde"}});
  EXPECT_EQ(b.detenciones, (std::vector<double>{1.5}));
  EXPECT_EQ(m.uri(), std::optional<std::string>("kyvfirma://tarde"));
}

TEST(Arranque, CorteProgramadoYLinkJuntosDetienenUnaSolaVez) {
  // The link first: it stops the loop and cancels the scheduled stop.
  {
    Bucle b;
    Arranque m(2.0, b.Acciones());
    b.Correr(m, {{0.0, Suceso::Lanzado, {}}, {2.0, Suceso::Link, "kyvfirma://a"}});
    EXPECT_EQ(b.detenciones, (std::vector<double>{2.0}));
    EXPECT_EQ(m.uri(), std::optional<std::string>("kyvfirma://a"));
    // A stop that fires anyway does nothing.
    m.cortar();
    EXPECT_EQ(b.detenciones.size(), 1u);
    EXPECT_EQ(b.cancelaciones, 1);
  }
  // The scheduled stop first: the link that follows in the same turn is kept
  // but does not stop the loop again.
  {
    Bucle b;
    b.corteAntesQueSuceso = true;
    Arranque m(2.0, b.Acciones());
    b.Correr(m, {{0.0, Suceso::Lanzado, {}}, {2.0, Suceso::Link, "kyvfirma://a"}});
    EXPECT_EQ(b.detenciones, (std::vector<double>{2.0}));
    EXPECT_EQ(b.cancelaciones, 1);
    EXPECT_FALSE(m.corriendo());
    EXPECT_EQ(m.uri(), std::optional<std::string>("kyvfirma://a"));
  }
}

TEST(Arranque, LaEsperaSeRespeta) {
  Bucle b;
  Arranque m(0.25, b.Acciones());
  b.Correr(m, {{1.0, Suceso::Lanzado, {}}});
  EXPECT_EQ(b.programaciones, (std::vector<double>{0.25}));
  EXPECT_EQ(b.detenciones, (std::vector<double>{1.25}));
}

TEST(Arranque, SinAccionesNoFalla) {
  Arranque m(2.0, {});
  m.lanzamientoTerminado();
  m.recibir("kyvfirma://x");
  EXPECT_FALSE(m.corriendo());
  EXPECT_EQ(m.uri(), std::optional<std::string>("kyvfirma://x"));
}

}  // namespace
}  // namespace sellomar::ui
