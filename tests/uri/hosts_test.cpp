/*
 * Exercises the list of hosts that a link may name as its servers: which names can be added, how
 * additions are cleaned and filtered, and which hosts count as local. The HostsTest cases start
 * from a fresh list holding just the built-in hosts, and additions go into that object through
 * AgregarHostsAutorizados. HostsAutorizados then reads the result back, built-in hosts first, and
 * isAllowedServletURL decides on whole URLs with the same list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comun/config.h"
#include "uri/comun.h"
#include "uri/parse.h"

namespace sellomar::uri {
namespace {

using Lista = std::vector<std::string>;

class HostsTest : public prueba::ConListaLimpia {};

TEST_F(HostsTest, SinAgregadosSoloLosIncorporados) {
  const Lista h = HostsAutorizados(hosts);
  EXPECT_EQ(h, config::HostsIncorporados());
  // The size is asserted before indexing, since a shorter list would make h[8] and h[9] read past
  // its end. A change to the built-in hosts has to be reflected here.
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h[8], "localhost");
  EXPECT_EQ(h[9], "127.0.0.1");
}

// Each label stays within 63 bytes, so only the total is at stake: 3 × 63 plus 3 dots plus 61
// makes 253, the longest name accepted, and one more byte is refused. A name also needs an inner
// dot, so "localhost" cannot be added although it is built in.
TEST_F(HostsTest, HostValido) {
  const std::string label63(63, 'a');
  const std::string h253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(h253.size(), 253u);
  struct Caso {
    std::string host;
    bool valido;
  } casos[] = {
      {"firma.muni.example", true},
      {"a.b", true},
      {"10.0.0.5", true},
      {h253, true},
      {h253 + "c", false},  // 254 bytes
      {"", false},
      {"localhost", false},
      {"sinpunto", false},
      {".muni.example", false},
      {"muni.example.", false},
      {"::1", false},
      {"fe80::1", false},
      {"*.muni.example", false},
      {"muni.example/x", false},
      {"muni\\example.ar", false},
      {"muni example.ar", false},
      {"muni\texample.ar", false},
      {"muni.example:443", false},
      {"muni.example?x", false},
      {"muni.example&x", false},
      {"muni.example=x", false},
      {"user@muni.example", false},
      {"\"muni.example\"", false},
      {"'muni.example'", false},
      {"https://muni.example", false},
      {"MAYUS.example", true},  // case is settled by AgregarHostsAutorizados
  };
  for (const auto& c : casos) {
    EXPECT_EQ(hostValido(c.host), c.valido) << c.host;
  }
}

// Nothing is normalized here, neither case nor a final dot; callers must pass names already in
// lower case.
TEST_F(HostsTest, YaEstaComparaByteAByte) {
  const Lista l = {"a.example", "b.example"};
  EXPECT_TRUE(yaEsta(l, "b.example"));
  EXPECT_FALSE(yaEsta(l, "B.example"));
  EXPECT_FALSE(yaEsta(l, "b.example."));
  EXPECT_FALSE(yaEsta(l, ""));
  EXPECT_FALSE(yaEsta({}, "a.example"));
}

TEST_F(HostsTest, AgregarFiltraYDevuelveLoAgregado) {
  const std::string incorporado = prueba::Autorizado();
  std::string enMayusculas = incorporado;
  for (char& c : enMayusculas) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // Each entry is trimmed and lower-cased before it is checked and compared, so the first one
  // becomes "firma.muni.example" and the later literal copy counts as a repeat. A bad entry is
  // left out without stopping the rest.
  const Lista entrada = {
      "  Firma.Muni.example\t",     // trimmed and lower-cased
      "https://otro.example",       // scheme
      "otro.example:443",           // port
      "otro.example/ruta",          // path
      "*.otro.example",             // wildcard
      "localhost",                  // no dot (and built in)
      incorporado,                  // built in
      enMayusculas,                 // built in, once lower-cased
      "firma.muni.example",         // repeats an entry of this same call
      "10.0.0.5",                   // IPv4
      "sinpunto",
      "",
      "\xC2\xA0" "nbsp.example\r\n",  // white space of any kind at the ends
      "b.example",
  };
  // Only what was really added comes back, in the order of the input.
  const Lista agregados = AgregarHostsAutorizados(hosts, entrada);
  const Lista esperados = {"firma.muni.example", "10.0.0.5", "nbsp.example", "b.example"};
  EXPECT_EQ(agregados, esperados);

  Lista todos = config::HostsIncorporados();
  todos.insert(todos.end(), esperados.begin(), esperados.end());
  EXPECT_EQ(HostsAutorizados(hosts), todos);

  // A later call only adds what is new; the list never shrinks.
  EXPECT_EQ(AgregarHostsAutorizados(hosts, {"B.EXAMPLE", "c.example"}), Lista{"c.example"});
  // Just one more: "B.EXAMPLE" in lower case was already there, so only "c.example" is new.
  EXPECT_EQ(HostsAutorizados(hosts).size(), todos.size() + 1);
  EXPECT_TRUE(AgregarHostsAutorizados(hosts, {}).empty());
}

// Additions live in the object and not in global state, so a host added to one list stays unknown
// to another.
TEST_F(HostsTest, CadaListaTieneSusPropiosAgregados) {
  AgregarHostsAutorizados(hosts, {"x.example"});
  const ListaDeHosts otra = ListaDeHosts(config::HostsIncorporados());
  EXPECT_EQ(HostsAutorizados(otra), config::HostsIncorporados());
  EXPECT_FALSE(isAllowedServletURL(otra, "https://x.example/st"));
  EXPECT_TRUE(isAllowedServletURL(hosts, "https://x.example/st"));
}

}  // namespace
}  // namespace sellomar::uri

namespace sellomar::uri {
namespace {

// The one rule for "a host on this machine", which the scheme rule and the
// support report share.
TEST(EsLocal, SoloLasDosEntradasLocalesDeLaLista) {
  // The match is exact: another loopback address, IPv6 loopback, capitals or a final dot all count
  // as not local.
  const std::vector<std::pair<std::string, bool>> casos = {
      {"localhost", true},   {"127.0.0.1", true},   {"::1", false},
      {"[::1]", false},      {"LOCALHOST", false},  {"127.0.0.2", false},
      {"localhost.", false}, {"", false},           {"firmador.nube.example", false},
  };
  for (const auto& [host, local] : casos) EXPECT_EQ(EsLocal(host), local) << host;
}

}  // namespace
}  // namespace sellomar::uri
