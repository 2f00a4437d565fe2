// A text field as a desktop user has it: one GTK entry whose text is written to the file named
// by the first argument after every change (through a temporary file and a rename).
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

void write_text(GtkEditable* entry, gpointer path_data) {
  const std::string path = static_cast<const char*>(path_data);
  const std::string temporary = path + ".tmp";
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  if (FILE* out = std::fopen(temporary.c_str(), "wb")) {
    std::fputs(text, out);
    std::fclose(out);
    std::rename(temporary.c_str(), path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "paste probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 60);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(write_text), argv[1]);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
