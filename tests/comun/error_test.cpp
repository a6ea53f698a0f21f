#include <gtest/gtest.h>

#include "comun/error.h"

namespace sellomar {
namespace {

const Error ErrPrueba = Error("algo centinela");
const Error ErrOtra = Error("algo centinela");  // same text, other identity

TEST(Error, NuevoNoEnvuelveNada) {
  Error e("falta parámetro 'id'");
  EXPECT_EQ(e.mensaje(), "falta parámetro 'id'");
  EXPECT_FALSE(e.causa().has_value());
  EXPECT_FALSE(Is(e, ErrPrueba));
}

TEST(Error, WrapAgregaPrefijoYConservaLaCausa) {
  Error causa("falta parámetro 'fileid'");
  Error e = Error::Wrap("URI inválida", causa);
  EXPECT_EQ(e.mensaje(), "URI inválida: falta parámetro 'fileid'");
  ASSERT_TRUE(e.causa().has_value());
  EXPECT_EQ(e.causa()->mensaje(), "falta parámetro 'fileid'");
  EXPECT_TRUE(Is(e, causa));
}

TEST(Error, CentinelaSeReconocePorIdentidadAtravesDeVariasCapas) {
  Error e = Error::Wrap("token no encontrado",
                        Error("x (driver y)", Error::Wrap("GetTokenInfo", ErrPrueba)));
  EXPECT_EQ(e.mensaje(), "token no encontrado: x (driver y)");
  EXPECT_TRUE(Is(e, ErrPrueba));
  EXPECT_FALSE(Is(e, ErrOtra)) << "the same text is not the same sentinel";
  EXPECT_TRUE(Is(ErrPrueba, ErrPrueba));
  // A new error with the sentinel's text does not match it.
  EXPECT_FALSE(Is(Error(ErrPrueba.mensaje()), ErrPrueba));
}

TEST(Error, UnaMarcaSeReconoceSinCambiarElMensajeNiLaCausa) {
  const Error marca = Error("marca que no se muestra");
  Error e = Error::Wrap("capa", ErrPrueba).Marcado(marca);
  EXPECT_EQ(e.mensaje(), "capa: " + ErrPrueba.mensaje());
  EXPECT_TRUE(Is(e, marca));
  EXPECT_TRUE(Is(e, ErrPrueba));
  EXPECT_FALSE(Is(e, ErrOtra));
  // Still recognised through further wrapping; the mark is not a cause.
  Error fuera = Error::Wrap("afuera", e);
  EXPECT_TRUE(Is(fuera, marca));
  EXPECT_TRUE(Is(fuera, ErrPrueba));
  EXPECT_EQ(fuera.mensaje().find("marca"), std::string::npos);
  EXPECT_FALSE(Is(ErrPrueba, marca)) << "marking makes a new error";

  // The cause is the one the unmarked error had, not a copy of that error.
  const Error sinMarca = Error::Wrap("capa", ErrPrueba);
  const Error marcado = sinMarca.Marcado(marca);
  ASSERT_TRUE(marcado.causa().has_value());
  EXPECT_EQ(*marcado.causa(), ErrPrueba);
  EXPECT_EQ(marcado.causa()->mensaje(), ErrPrueba.mensaje());
  EXPECT_FALSE(ErrPrueba.Marcado(marca).causa().has_value()) << "a sentinel marked wraps nothing";
  // The marked error is still recognised as the error it marks, and marks add up.
  EXPECT_TRUE(Is(marcado, sinMarca));
  const Error otraMarca = Error("otra marca");
  const Error dos = marcado.Marcado(otraMarca);
  EXPECT_TRUE(Is(dos, marca));
  EXPECT_TRUE(Is(dos, otraMarca));
  EXPECT_TRUE(Is(dos, sinMarca));
  EXPECT_EQ(*dos.causa(), ErrPrueba);
}

TEST(Error, ResultadoLlevaElError) {
  auto f = []() -> Resultado<int> { return Fallo("mal"); };
  auto r = f();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), "mal");
}

}  // namespace
}  // namespace sellomar
