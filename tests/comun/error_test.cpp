#include <gtest/gtest.h>

#include "comun/error.h"

namespace sellomar {
namespace {

const Error ErrPrueba = Error::Centinela("algo centinela");
const Error ErrOtra = Error::Centinela("algo centinela");  // same text, other identity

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
                        Error::Envolver("x (driver y)", Error::Wrap("GetTokenInfo", ErrPrueba)));
  EXPECT_EQ(e.mensaje(), "token no encontrado: x (driver y)");
  EXPECT_TRUE(Is(e, ErrPrueba));
  EXPECT_FALSE(Is(e, ErrOtra)) << "the same text is not the same sentinel";
  EXPECT_TRUE(Is(ErrPrueba, ErrPrueba));
  // A new error with the sentinel's text does not match it.
  EXPECT_FALSE(Is(Error(ErrPrueba.mensaje()), ErrPrueba));
}

TEST(Error, ResultadoLlevaElError) {
  auto f = []() -> Resultado<int> { return Fallo("mal"); };
  auto r = f();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), "mal");
}

}  // namespace
}  // namespace sellomar
