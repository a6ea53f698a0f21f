/* gtk_minimo: the least a GTK program does to put a PIN prompt on the screen:
 * start, initialise GTK, build one modal dialog (a label, a masked entry, two
 * buttons) and show it. It is the yardstick for the time from launch to the
 * agent's PIN dialog being mapped (bench/piso.sh, under Xvfb).
 *
 *   gtk_minimo [TITLE]
 *
 * Prints the typed text's length on OK; exit status 0 on OK, 1 otherwise. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* titulo = argc > 1 ? argv[1] : "Sellomar";
  gtk_init(&argc, &argv);
  GtkWidget* dialogo =
      gtk_dialog_new_with_buttons(titulo, NULL, GTK_DIALOG_MODAL, "_Cancelar", GTK_RESPONSE_CANCEL,
                                  "_Aceptar", GTK_RESPONSE_OK, NULL);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialogo));
  GtkWidget* texto = gtk_label_new("Ingresá el PIN del token");
  GtkWidget* entrada = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entrada), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(entrada), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialogo), GTK_RESPONSE_OK);
  gtk_container_add(GTK_CONTAINER(area), texto);
  gtk_container_add(GTK_CONTAINER(area), entrada);
  gtk_widget_show_all(dialogo);
  const int respuesta = gtk_dialog_run(GTK_DIALOG(dialogo));
  if (respuesta == GTK_RESPONSE_OK) printf("%zu\n", strlen(gtk_entry_get_text(GTK_ENTRY(entrada))));
  gtk_widget_destroy(dialogo);
  return respuesta == GTK_RESPONSE_OK ? 0 : 1;
}
