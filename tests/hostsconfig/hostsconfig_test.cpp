/*
 * Checks how the installation's list of authorized hosts is judged, parsed, cleaned and logged.
 * The first tests feed the permission, text and cleaning rules with plain values; the ArchivoTest
 * ones build a real folder and file and read them whole. A reading returns its hosts together with
 * its log lines, and the wrappers here hand those lines to the innermost live Captura, so one must
 * exist before a reading whose log is to be checked. Most of the file tests need root, because
 * acceptance depends on root ownership.
 */
#include "hostsconfig/hostsconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reglas.h"

namespace sellomar::hostsconfig {
namespace {

namespace fs = std::filesystem;
using Lista = std::vector<std::string>;

// Gathers the log lines that readings return, for the life of the object.
class Captura {
 public:
  // Captures nest like a stack: each remembers the one it replaces and the destructor puts it
  // back, so they must be destroyed in reverse order of creation.
  Captura() : anterior_(actual) { actual = this; }
  ~Captura() { actual = anterior_; }
  // A copy would restore the previous capture a second time on destruction, so copying is
  // disabled.
  Captura(const Captura&) = delete;
  Captura& operator=(const Captura&) = delete;
  Lista lineas;
  static inline Captura* actual = nullptr;

 private:
  Captura* anterior_;
};

// The hosts of a reading; its lines go to the current Captura.
Lista Anotar(const Lectura& l) {
  // Without a live Captura the lines are dropped and the hosts are still returned.
  if (Captura::actual != nullptr) {
    Captura::actual->lineas.insert(Captura::actual->lineas.end(), l.lineas.begin(), l.lineas.end());
  }
  return l.hosts;
}
Lista leerArchivo(const std::string& ruta) { return Anotar(Leer(ruta)); }
Lista Limpiar(const Lista& lista, const std::string& ruta) { return Anotar(limpiar(lista, ruta)); }

// Start of the line logged when the folder or file is refused; the tests append the offending path
// and then the reason, which shows which of the two was blamed.
const std::string kIgnora = "ATENCION: se IGNORA la lista de hosts de la instalación: ";

// The checks go link, then owner, then write bits for group or others (mask 022). Only the nine
// permission bits are reported, so 01777 appears as 777, and the set-uid bit in 04755 does not
// matter.
TEST(SoloLoEscribeRoot, Reglas) {
  struct Caso {
    uid_t duenio;
    mode_t modo;
    std::string error;  // empty: accepted
  } casos[] = {
      {0, S_IFREG | 0644, ""},
      {0, S_IFDIR | 0755, ""},
      {0, S_IFREG | 0600, ""},
      {0, S_IFREG | 0444, ""},
      {0, S_IFREG | 04755, ""},
      {0, S_IFREG | 0664, "lo puede escribir alguien que no es root (permisos 664)"},
      {0, S_IFDIR | 0775, "lo puede escribir alguien que no es root (permisos 775)"},
      {0, S_IFREG | 0646, "lo puede escribir alguien que no es root (permisos 646)"},
      {0, S_IFDIR | 0777, "lo puede escribir alguien que no es root (permisos 777)"},
      {0, S_IFDIR | 01777, "lo puede escribir alguien que no es root (permisos 777)"},
      {0, S_IFREG | 0020, "lo puede escribir alguien que no es root (permisos 20)"},
      {501, S_IFREG | 0644, "no es de root (uid 501)"},
      {501, S_IFDIR | 0755, "no es de root (uid 501)"},
      {501, S_IFREG | 0666, "no es de root (uid 501)"},  // owner is judged first
      {0, S_IFLNK | 0777, "es un enlace simbólico"},
      {501, S_IFLNK | 0644, "es un enlace simbólico"},  // the link is judged first
  };
  for (const auto& c : casos) {
    // The uid is streamed before std::oct, so it stays decimal while the mode is shown in octal.
    SCOPED_TRACE(testing::Message() << "uid " << c.duenio << " modo " << std::oct << c.modo);
    auto r = soloLoEscribeRoot(c.duenio, c.modo);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().mensaje();
    } else {
      // ASSERT stops here if the mode was wrongly accepted, because there would be no error to
      // read on the next line.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().mensaje(), c.error);
    }
  }
}

TEST(HostsDeTexto, Formato) {
  struct Caso {
    const char* nombre;
    std::string texto;
    Lista hosts;
  } casos[] = {
      {"vacío", "", {}},
      {"una línea", "a.example", {"a.example"}},
      {"separadores", "a.example,b.example;c.example d.example\te.example",
       {"a.example", "b.example", "c.example", "d.example", "e.example"}},
      {"piezas vacías", " ,;a.example,,; \t b.example;", {"a.example", "b.example"}},
      {"comentarios", "# título\n   # con sangría\n\t#tab\na.example\n#b.example", {"a.example"}},
      // A remark starts at "#" anywhere: its words are never hosts.
      {"# dentro de la línea", "a.example # reemplaza a viejo.example", {"a.example"}},
      {"# pegado", "a.example#x b.example", {"a.example"}},
      {"# tras separadores", "a.example,b.example;#c.example", {"a.example", "b.example"}},
      {"CRLF y blancos", "a.example\r\n\r\n  b.example  \r\n\n", {"a.example", "b.example"}},
      {"sin salto final", "a.example\nb.example", {"a.example", "b.example"}},
      {"el caso se conserva", "Firma.Muni.Example", {"Firma.Muni.Example"}},
  };
  // Commas, semicolons, blanks and line ends all separate hosts, and empty pieces vanish. A "#"
  // cuts the rest of its line only, so the next line is parsed afresh.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(hostsDeTexto(c.texto), c.hosts);
  }
}

TEST(Limpiar, RecortaDescartaYRegistra) {
  {
    Captura cap;
    // The tab at the end of the first entry is trimmed, not refused as a control character; only
    // what remains after trimming is judged.
    EXPECT_EQ(Limpiar({" a.example\t", "", "  ", "b.example"}, "/x/HostsAutorizados"),
              (Lista{"a.example", "b.example"}));
    EXPECT_EQ(cap.lineas,
              Lista{"hosts autorizados en la instalación (/x/HostsAutorizados): [a.example b.example]"});
  }
  {
    Captura cap;
    // When no host survives, the summary line is not logged either.
    EXPECT_TRUE(Limpiar({"", " "}, "/x/HostsAutorizados").empty());
    EXPECT_TRUE(Limpiar({}, "/x/HostsAutorizados").empty());
    EXPECT_TRUE(cap.lineas.empty());
  }
}

TEST(Limpiar, EntradasConCaracteresDeControlSeIgnoran) {
  struct Caso {
    const char* nombre;
    // A std::string, not a char pointer, because the NUL case needs its full 11 bytes to reach the
    // function.
    std::string entrada;
    std::string citada;
  } casos[] = {
      {"escape", "a.example\x1b[2J", "\"a.example\\x1b[2J\""},
      {"retorno en el medio", "a.exa\rmple", "\"a.exa\\rmple\""},
      {"NUL", std::string("a\0b.example", 11), "\"a\\x00b.example\""},
      {"DEL", "a.example\x7f", "\"a.example\\x7f\""},
      {"C1", "a.example\xc2\x9b", "\"a.example\\u009b\""},
      {"orden bidi", "elpmaxe.a\u202e", "\"elpmaxe.a\\u202e\""},
      {"no es UTF-8", "a.example\xff", "\"a.example\\xff\""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Captura cap;
    // The second, valid host shows that a bad entry is dropped alone and does not void the list.
    // The refusal is logged first, with the entry quoted so that its control characters are
    // visible.
    EXPECT_EQ(Limpiar({c.entrada, "b.example"}, "/x/HostsAutorizados"), Lista{"b.example"});
    EXPECT_EQ(cap.lineas,
              (Lista{"ATENCION: se IGNORA un host de la instalación con caracteres de control: " +
                         c.citada,
                     "hosts autorizados en la instalación (/x/HostsAutorizados): [b.example]"}));
  }
}

// A folder and file laid out like the installation's, inside a temporary folder.
class ArchivoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string plantilla = (fs::temp_directory_path() / "sellomar-hosts-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's writable buffer. The "Sellomar"
    // folder inside is not created yet, which lets a test start from a missing folder.
    ASSERT_NE(mkdtemp(plantilla.data()), nullptr);
    base_ = plantilla;
    carpeta_ = (base_ / "Sellomar").string();
    ruta_ = carpeta_ + "/HostsAutorizados";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(base_, ec);
  }

  // Creates the folder (0755) and the file (0644) with `texto`.
  void Crear(const std::string& texto) {
    fs::create_directories(carpeta_);
    // The mode given at creation is narrowed by the umask, so it is set explicitly here and again
    // for the file.
    ASSERT_EQ(chmod(carpeta_.c_str(), 0755), 0);
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything reads it.
    std::ofstream(ruta_, std::ios::binary) << texto;
    ASSERT_EQ(chmod(ruta_.c_str(), 0644), 0);
  }

  static void SoloRoot() {
    if (geteuid() != 0) GTEST_SKIP() << "needs files owned by root";
  }

  fs::path base_;
  std::string carpeta_;
  std::string ruta_;
};

TEST_F(ArchivoTest, SinCarpetaOSinArchivoNadaYSinLog) {
  Captura cap;
  EXPECT_TRUE(leerArchivo(ruta_).empty());
  fs::create_directories(carpeta_);
  ASSERT_EQ(chmod(carpeta_.c_str(), 0755), 0);
  // The folder now exists but the file does not, and that is just as silent as having no folder.
  EXPECT_TRUE(leerArchivo(ruta_).empty());
  EXPECT_TRUE(cap.lineas.empty());
}

TEST_F(ArchivoTest, ArchivoBienProtegidoSeLee) {
  SoloRoot();
  Crear("# hosts de la muni\n  # otro comentario\nFirma.Muni.example, b.example;c.example\n\n"
        "d.example\te.example # nota\r\n");
  Captura cap;
  const Lista esperados = {"Firma.Muni.example", "b.example", "c.example", "d.example",
                           "e.example"};
  EXPECT_EQ(leerArchivo(ruta_), esperados);
  // The summary names the path and lists the hosts in file order, with their case kept.
  EXPECT_EQ(cap.lineas, Lista{"hosts autorizados en la instalación (" + ruta_ +
                              "): [Firma.Muni.example b.example c.example d.example e.example]"});
}

TEST_F(ArchivoTest, SoloComentariosNoDaLinea) {
  SoloRoot();
  Crear("# nada\n\n   # todavía nada\n \t \n");
  Captura cap;
  EXPECT_TRUE(leerArchivo(ruta_).empty());
  EXPECT_TRUE(cap.lineas.empty());
}

TEST_F(ArchivoTest, PermisosDeGrupoUOtrosSeRechazan) {
  SoloRoot();
  Crear("a.example\n");
  {
    // The folder is still 0755, so only the file can be blamed.
    ASSERT_EQ(chmod(ruta_.c_str(), 0664), 0);
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas,
              Lista{kIgnora + ruta_ + " lo puede escribir alguien que no es root (permisos 664)"});
  }
  {
    // The file is made acceptable again first, so that the refusal can only come from the folder.
    ASSERT_EQ(chmod(ruta_.c_str(), 0644), 0);
    ASSERT_EQ(chmod(carpeta_.c_str(), 0775), 0);
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas,
              Lista{kIgnora + carpeta_ + " lo puede escribir alguien que no es root (permisos 775)"});
  }
  {
    // The folder is judged first.
    ASSERT_EQ(chmod(ruta_.c_str(), 0666), 0);
    ASSERT_EQ(chmod(carpeta_.c_str(), 0757), 0);
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    // Both are now writable by others, yet a single line is expected: the reading stops at the
    // first refusal.
    EXPECT_EQ(cap.lineas,
              Lista{kIgnora + carpeta_ + " lo puede escribir alguien que no es root (permisos 757)"});
  }
}

TEST_F(ArchivoTest, DuenioQueNoEsRootSeRechaza) {
  SoloRoot();
  Crear("a.example\n");
  {
    ASSERT_EQ(chown(ruta_.c_str(), 501, 0), 0);
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas, Lista{kIgnora + ruta_ + " no es de root (uid 501)"});
  }
  {
    // Ownership of the file goes back to root before the folder's is changed, keeping one fault
    // per case.
    ASSERT_EQ(chown(ruta_.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(carpeta_.c_str(), 501, 0), 0);
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas, Lista{kIgnora + carpeta_ + " no es de root (uid 501)"});
  }
}

TEST_F(ArchivoTest, EnlaceSimbolicoSeRechaza) {
  SoloRoot();
  // The link points to a file that would be accepted on its own.
  Crear("a.example\n");
  const std::string real = (base_ / "real").string();
  // Renaming keeps owner and mode, so the target still passes the rules and the link itself is the
  // only reason to refuse.
  fs::rename(ruta_, real);
  fs::create_symlink(real, ruta_);
  {
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas, Lista{kIgnora + ruta_ + " es un enlace simbólico"});
  }
  {
    // A link as the folder, to a folder that would be accepted.
    const std::string otra = (base_ / "otra").string();
    fs::create_directories(otra);
    ASSERT_EQ(chmod(otra.c_str(), 0755), 0);
    fs::copy_file(real, otra + "/HostsAutorizados");
    ASSERT_EQ(chmod((otra + "/HostsAutorizados").c_str(), 0644), 0);
    // The original folder has to go before a link can take its name. Removal does not follow the
    // link inside it.
    fs::remove_all(carpeta_);
    fs::create_directory_symlink(otra, carpeta_);
    Captura cap;
    // Control reading: the target is accepted through its own path, so the refusal below is due to
    // the link alone. Its summary line is then cleared.
    ASSERT_EQ(leerArchivo(otra + "/HostsAutorizados"), Lista{"a.example"});
    cap.lineas.clear();
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas, Lista{kIgnora + carpeta_ + " es un enlace simbólico"});
  }
  {
    // A dangling link is refused the same way, not taken for a missing file.
    fs::remove(carpeta_);
    fs::create_directories(carpeta_);
    ASSERT_EQ(chmod(carpeta_.c_str(), 0755), 0);
    fs::create_symlink(base_ / "no-existe", ruta_);
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas, Lista{kIgnora + ruta_ + " es un enlace simbólico"});
  }
}

TEST_F(ArchivoTest, LoQueNoEsUnArchivoComunNoSeLee) {
  SoloRoot();
  fs::create_directories(ruta_);  // a folder in place of the file
  ASSERT_EQ(chmod(carpeta_.c_str(), 0755), 0);
  // Owned by root with mode 0755, this folder passes the ownership and write rules, so the refusal
  // must come from the check on the file type, which has its own message.
  ASSERT_EQ(chmod(ruta_.c_str(), 0755), 0);
  {
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas, Lista{"ATENCION: no se pudo leer " + ruta_ + ": no es un archivo común"});
  }
  // A named pipe nobody writes to must not block the reading.
  fs::remove(ruta_);
  // mkfifo also applies the umask, hence the chmod that follows.
  ASSERT_EQ(mkfifo(ruta_.c_str(), 0644), 0);
  ASSERT_EQ(chmod(ruta_.c_str(), 0644), 0);
  {
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas, Lista{"ATENCION: no se pudo leer " + ruta_ + ": no es un archivo común"});
  }
}

// What leerArchivo gives and logs when run by an ordinary user (uid and gid
// 65534) in a child process.
struct ComoUsuario {
  Lista hosts;
  Lista lineas;
};
// Forks a child that gives up root, reads the file and sends the outcome back through a pipe, one
// item per line: "L" marks a log line and "H" a host. The test process itself stays root. Exit
// status 2 means the user could not be changed, 3 that the result was not written whole.
ComoUsuario LeerComoUsuario(const std::string& ruta) {
  int tubo[2];
  if (pipe(tubo) != 0) return {};
  const pid_t hijo = fork();
  if (hijo == 0) {
    close(tubo[0]);
    std::string salida;
    // The group is changed first, since after setuid the process would no longer have the right to
    // do it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // Leer is called directly because a Captura filled in the child would not be seen by the
    // parent.
    const Lectura l = Leer(ruta);
    for (const auto& m : l.lineas) salida += "L" + m + "\n";
    for (const auto& h : l.hosts) salida += "H" + h + "\n";
    const bool ok = write(tubo[1], salida.data(), salida.size()) ==
                    static_cast<ssize_t>(salida.size());
    // _exit skips the exit handlers and stream flushing inherited from the test process.
    _exit(ok ? 0 : 3);
  }
  // The parent must close its copy of the writing end, or the read loop below would never reach
  // end of file.
  close(tubo[1]);
  std::string texto;
  char buf[4096];
  for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) > 0;) texto.append(buf, static_cast<size_t>(n));
  close(tubo[0]);
  int estado = 0;
  // The wait comes after the pipe is drained, so a child with a long result cannot block on a full
  // pipe while the parent waits for it.
  waitpid(hijo, &estado, 0);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;
  ComoUsuario r;
  std::istringstream lineas(texto);
  for (std::string l; std::getline(lineas, l);) {
    (l[0] == 'H' ? r.hosts : r.lineas).push_back(l.substr(1));
  }
  return r;
}

TEST_F(ArchivoTest, UnUsuarioComunLeeAunqueLaCarpetaNoSeaLegible) {
  SoloRoot();
  // The folder may be searched but not listed by others: the file inside is
  // still judged and read.
  Crear("a.example\n");
  // mkdtemp creates the base folder as 0700, which would stop the other user before reaching the
  // folder under test.
  ASSERT_EQ(chmod(base_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(carpeta_.c_str(), 0711), 0);
  const auto r = LeerComoUsuario(ruta_);
  EXPECT_EQ(r.hosts, Lista{"a.example"});
  EXPECT_EQ(r.lineas, Lista{"hosts autorizados en la instalación (" + ruta_ + "): [a.example]"});

  // A folder that cannot even be searched: the file's status cannot be
  // queried, so nothing is read and nothing is logged.
  ASSERT_EQ(chmod(carpeta_.c_str(), 0700), 0);
  const auto cerrada = LeerComoUsuario(ruta_);
  EXPECT_TRUE(cerrada.hosts.empty());
  // The streamed front() is evaluated only if the check fails, that is, when there is at least one
  // line.
  EXPECT_TRUE(cerrada.lineas.empty()) << cerrada.lineas.front();
}

TEST_F(ArchivoTest, TamanioAcotado) {
  SoloRoot();
  // Exactly 1 MiB: one host and a long comment line.
  std::string texto = "a.example\n";
  // The text grows from 10 to 1048576 bytes, all the added ones "#", so they form one comment and
  // yield no host.
  texto.resize(1 << 20, '#');
  Crear(texto);
  {
    Captura cap;
    EXPECT_EQ(leerArchivo(ruta_), Lista{"a.example"});
    EXPECT_EQ(cap.lineas.size(), 1u);
  }
  // Appending keeps owner and mode and adds only a line end: at 1048577 bytes, size is the one
  // thing that changes the outcome.
  std::ofstream(ruta_, std::ios::app) << "\n";
  {
    Captura cap;
    EXPECT_TRUE(leerArchivo(ruta_).empty());
    EXPECT_EQ(cap.lineas, Lista{"ATENCION: no se pudo leer " + ruta_ +
                                ": el archivo pasa de 1048576 bytes"});
  }
}

}  // namespace
}  // namespace sellomar::hostsconfig
