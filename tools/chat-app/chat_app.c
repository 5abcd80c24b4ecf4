/* A stand-in chat application for desktop control on Linux: one window with
 * a message list, a multi-line editor, a "Send" and an "Attach file" button,
 * and a composite message field (an entry with attach, dictation and send
 * controls, labelled as one element, the way web-based chat apps expose
 * theirs). Every sent message and every file list pasted into the editor is
 * appended, as one JSON line, to the file named by $QX_CHAT_APP_LOG.
 *
 *   qx-chat-app --id <application id> --name <display name> [--show-after <seconds>]
 *
 * The application id is a GApplication id (and the window class): a second
 * launch with the same id brings the running instance's window forward.
 * "New window" opens another window of the same instance. With --show-after
 * the first window shows that long after the start, as a slow app's does.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static const char *app_name = "Chat";
/* Stays NULL when the environment names no log, which makes write_log_line return at once while
   the window works as usual. main sets it before the application runs. */
static const char *log_path = NULL;
static double show_after = 0;
/* Counts windows ever created and is never lowered, so a title number is not reused after a window
   closes: "Chat", then "Chat (2)", and after closing that one, "Chat (3)". */
static int windows_opened = 0;

/* Repeats the names of the field's parts in their visual order. new_window sets those names
   separately, so a changed label there has to be changed here too. */
static const char kFlatLabel[] = "Message, Attach file, Dictate a message, Send";

/* The widgets that the signal handlers need after new_window has returned. The pointers are
   borrowed from the widget tree; the struct itself is freed together with its window. */
typedef struct {
  GtkWidget *window;
  GtkWidget *list;
  GtkTextBuffer *draft;
  GtkWidget *entry;
} ChatWindow;

/* A JSON string literal for `text` (UTF-8 passes through). */
static void append_json_string(GString *out, const char *text) {
  g_string_append_c(out, '"');
  /* The bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
     char and pass the `< 0x20` test below. `text` must not be NULL. */
  for (const unsigned char *c = (const unsigned char *)text; *c; ++c) {
    switch (*c) {
      case '"':
        g_string_append(out, "\\\"");
        break;
      case '\\':
        g_string_append(out, "\\\\");
        break;
      case '\n':
        g_string_append(out, "\\n");
        break;
      case '\r':
        g_string_append(out, "\\r");
        break;
      case '\t':
        g_string_append(out, "\\t");
        break;
      default:
        if (*c < 0x20) {
          g_string_append_printf(out, "\\u%04x", *c);
        } else {
          g_string_append_c(out, (char)*c);
        }
    }
  }
  g_string_append_c(out, '"');
}

/* Opens and closes the file for each line, so an entry has left the stdio buffer by the time the
   handler goes on, and a reader can follow the log while the app runs. If the file cannot be
   opened, the line is dropped silently. */
static void write_log_line(GString *line) {
  if (!log_path) return;
  FILE *log = fopen(log_path, "a");
  if (!log) return;
  fprintf(log, "%s\n", line->str);
  fclose(log);
}

static void add_row(ChatWindow *chat, const char *text) {
  GtkWidget *label = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(chat->list), label);
  /* new_window has already called gtk_widget_show_all, which does not cover widgets added later,
     so the label would stay hidden without this. */
  gtk_widget_show(label);
}

/* Shared by both ways of sending; `source` ("editor" or "field") tells them apart. Sending hi from
   the editor of the first window logs
   {"event":"sent","source":"editor","window":"Chat","text":"hi"}. The row appears in the list
   whether or not the line could be written. */
static void log_sent(ChatWindow *chat, const char *source, const char *text) {
  GString *line = g_string_new("{\"event\":\"sent\",\"source\":");
  append_json_string(line, source);
  g_string_append(line, ",\"window\":");
  append_json_string(line, gtk_window_get_title(GTK_WINDOW(chat->window)));
  g_string_append(line, ",\"text\":");
  append_json_string(line, text);
  g_string_append_c(line, '}');
  write_log_line(line);
  g_string_free(line, TRUE);
  add_row(chat, text);
}

static void send_draft(ChatWindow *chat) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(chat->draft, &start, &end);
  /* This is a fresh copy, so it stays valid when the buffer is cleared below and must be freed
     here. Only a completely empty draft is skipped; one made of spaces or newlines is sent. */
  char *text = gtk_text_buffer_get_text(chat->draft, &start, &end, FALSE);
  if (text[0] != '\0') {
    log_sent(chat, "editor", text);
    gtk_text_buffer_set_text(chat->draft, "", -1);
  }
  g_free(text);
}

static void on_send(GtkButton *button, gpointer data) {
  (void)button;
  send_draft(data);
}

/* Return sends; Shift-Return starts a new line. */
static gboolean on_editor_key(GtkWidget *widget, GdkEventKey *event, gpointer data) {
  (void)widget;
  if ((event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) &&
      !(event->state & GDK_SHIFT_MASK)) {
    send_draft(data);
    /* TRUE ends the handling of the key. Otherwise the text view would go on to insert a newline
       into the draft that was just cleared. */
    return TRUE;
  }
  return FALSE;
}

/* `uris` must end with NULL and stays the caller's to free. All files of one paste or one dialog
   share a single log line and a single row in the list. */
static void log_files(ChatWindow *chat, char **uris) {
  GString *line = g_string_new("{\"event\":\"attached\",\"window\":");
  append_json_string(line, gtk_window_get_title(GTK_WINDOW(chat->window)));
  g_string_append(line, ",\"files\":[");
  GString *shown = g_string_new("Attached:");
  for (int i = 0; uris[i]; ++i) {
    /* Turns a file URI into a plain path, with a%20b.txt becoming "a b.txt". A URI that names no
       local file gives NULL, and the URI itself is then recorded; g_free accepts that NULL. */
    char *path = g_filename_from_uri(uris[i], NULL, NULL);
    if (i > 0) g_string_append_c(line, ',');
    append_json_string(line, path ? path : uris[i]);
    g_string_append_printf(shown, " %s", path ? path : uris[i]);
    g_free(path);
  }
  g_string_append(line, "]}");
  write_log_line(line);
  add_row(chat, shown->str);
  g_string_free(line, TRUE);
  g_string_free(shown, TRUE);
}

/* A clipboard holding files attaches them instead of pasting text. */
static void on_paste(GtkTextView *view, gpointer data) {
  GtkClipboard *clipboard = gtk_widget_get_clipboard(GTK_WIDGET(view), GDK_SELECTION_CLIPBOARD);
  /* Returning here leaves the signal running, so the text view pastes text in its normal way. */
  if (!gtk_clipboard_wait_is_uris_available(clipboard)) return;
  char **uris = gtk_clipboard_wait_for_uris(clipboard);
  if (uris && uris[0]) {
    log_files(data, uris);
    /* This handler runs before the text view's default one, so stopping the emission keeps the
       paste from also putting text into the draft. */
    g_signal_stop_emission_by_name(view, "paste-clipboard");
  }
  g_strfreev(uris);
}

static void on_attach(GtkButton *button, gpointer data) {
  ChatWindow *chat = data;
  (void)button;
  GtkWidget *dialog = gtk_file_chooser_dialog_new(
      "Attach file", GTK_WINDOW(chat->window), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Attach", GTK_RESPONSE_ACCEPT, NULL);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  /* gtk_dialog_run runs a nested main loop until the dialog is answered, so other events are still
     handled in the meantime. */
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList *files = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(dialog));
    guint count = g_slist_length(files);
    /* The extra zeroed slot is the NULL that log_files stops at. The array only borrows the
       strings from `files`, so it is freed on its own and the strings go with the list. */
    char **uris = g_new0(char *, count + 1);
    guint i = 0;
    for (GSList *f = files; f; f = f->next) uris[i++] = f->data;
    log_files(chat, uris);
    g_free(uris);
    g_slist_free_full(files, g_free);
  }
  gtk_widget_destroy(dialog);
}

static void on_flat_send(GtkWidget *widget, gpointer data) {
  ChatWindow *chat = data;
  (void)widget;
  const char *text = gtk_entry_get_text(GTK_ENTRY(chat->entry));
  if (text[0] == '\0') return;
  /* The entry owns the string it returned and may change it when its text is set, so a separate
     copy is logged and freed. */
  char *copy = g_strdup(text);
  log_sent(chat, "field", copy);
  gtk_entry_set_text(GTK_ENTRY(chat->entry), "");
  g_free(copy);
}

static void on_new_window(GtkButton *button, gpointer data);

static void name_widget(GtkWidget *widget, const char *name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

/* An icon-only control of the composite field, named for assistive tools. */
static GtkWidget *field_control(const char *icon, const char *name) {
  GtkWidget *button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, name);
  name_widget(button, name);
  return button;
}

static GtkWidget *new_window(GtkApplication *app) {
  ChatWindow *chat = g_new0(ChatWindow, 1);
  chat->window = gtk_application_window_new(app);
  ++windows_opened;
  char *title = windows_opened == 1 ? g_strdup(app_name)
                                    : g_strdup_printf("%s (%d)", app_name, windows_opened);
  gtk_window_set_title(GTK_WINDOW(chat->window), title);
  g_free(title);
  gtk_window_set_default_size(GTK_WINDOW(chat->window), 520, 560);

  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  gtk_container_add(GTK_CONTAINER(chat->window), box);

  GtkWidget *more = gtk_button_new_with_label("New window");
  gtk_widget_set_halign(more, GTK_ALIGN_END);
  gtk_box_pack_start(GTK_BOX(box), more, FALSE, FALSE, 0);

  GtkWidget *history = gtk_scrolled_window_new(NULL, NULL);
  chat->list = gtk_list_box_new();
  name_widget(chat->list, "Messages");
  gtk_container_add(GTK_CONTAINER(history), chat->list);
  gtk_box_pack_start(GTK_BOX(box), history, TRUE, TRUE, 0);

  GtkWidget *scroller = gtk_scrolled_window_new(NULL, NULL);
  gtk_widget_set_size_request(scroller, -1, 90);
  GtkWidget *editor = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(editor), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(editor), 6);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(editor), 4);
  name_widget(editor, "Message");
  chat->draft = gtk_text_view_get_buffer(GTK_TEXT_VIEW(editor));
  gtk_container_add(GTK_CONTAINER(scroller), editor);
  GtkWidget *frame = gtk_frame_new(NULL);
  gtk_container_add(GTK_CONTAINER(frame), scroller);
  gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);

  GtkWidget *buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget *attach = gtk_button_new_with_label("Attach file");
  GtkWidget *send = gtk_button_new_with_label("Send");
  gtk_box_pack_start(GTK_BOX(buttons), attach, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(buttons), send, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);

  GtkWidget *field = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 2);
  name_widget(field, kFlatLabel);
  atk_object_set_description(gtk_widget_get_accessible(field), kFlatLabel);
  chat->entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(chat->entry), "Message");
  GtkWidget *fieldSend = field_control("mail-send-symbolic", "Send");
  gtk_box_pack_start(GTK_BOX(field), chat->entry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(field), field_control("mail-attachment-symbolic", "Attach file"), FALSE, FALSE,
                     0);
  gtk_box_pack_start(GTK_BOX(field), field_control("audio-input-microphone-symbolic", "Dictate a message"),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(field), fieldSend, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), field, FALSE, FALSE, 0);

  /* Ties the struct to the window: GObject calls g_free on it when the window is finalized. The
     handlers connected below hold the bare pointer, so nothing else may free it. */
  g_object_set_data_full(G_OBJECT(chat->window), "chat", chat, g_free);
  g_signal_connect(send, "clicked", G_CALLBACK(on_send), chat);
  g_signal_connect(editor, "key-press-event", G_CALLBACK(on_editor_key), chat);
  g_signal_connect(editor, "paste-clipboard", G_CALLBACK(on_paste), chat);
  g_signal_connect(attach, "clicked", G_CALLBACK(on_attach), chat);
  /* This handler gets the application instead of `chat`, because on_new_window passes its data
     straight to new_window. */
  g_signal_connect(more, "clicked", G_CALLBACK(on_new_window), app);
  /* Return in the entry and a click on the field's send button end in the same handler, so both
     log the source "field". */
  g_signal_connect(chat->entry, "activate", G_CALLBACK(on_flat_send), chat);
  g_signal_connect(fieldSend, "clicked", G_CALLBACK(on_flat_send), chat);

  gtk_widget_show_all(chat->window);
  gtk_widget_grab_focus(editor);
  return chat->window;
}

static void on_new_window(GtkButton *button, gpointer data) {
  (void)button;
  gtk_window_present(GTK_WINDOW(new_window(data)));
}

static gboolean show_late(gpointer data) {
  GtkApplication *app = data;
  gtk_window_present(GTK_WINDOW(new_window(app)));
  /* Undoes the hold taken in on_activate. The new window already keeps the application running by
     now; releasing first could leave it with nothing to stay alive for. */
  g_application_release(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

static void on_activate(GtkApplication *app, gpointer data) {
  (void)data;
  /* Set once the delayed window is scheduled. A second launch during the delay finds no window and
     `waiting` set, so it does nothing and no second timer starts. */
  static gboolean waiting = FALSE;
  GList *windows = gtk_application_get_windows(app);
  /* Presenting passes the launch's startup id on, so the window comes up
   * in front where the compositor allows only that (Wayland). */
  if (windows) {
    gtk_window_present(windows->data);
  } else if (show_after > 0 && !waiting) {
    /* Kept running, without a window, until it shows one. */
    waiting = TRUE;
    /* An application without windows or holds exits as soon as activation returns, so the hold
       must be in place before waiting for the timer. */
    g_application_hold(G_APPLICATION(app));
    /* The timer counts milliseconds: 2.5 seconds becomes 2500. The limit checked in main keeps the
       product below 60000. */
    g_timeout_add((guint)(show_after * 1000), show_late, app);
  } else if (!waiting) {
    gtk_window_present(GTK_WINDOW(new_window(app)));
  }
}

int main(int argc, char **argv) {
  const char *id = NULL;
  /* Arguments are read in pairs, so a last option without its value is not looked at. An unknown
     option clears `id`, which leads to the usage message below. */
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--id") == 0) {
      id = argv[i + 1];
    } else if (strcmp(argv[i], "--name") == 0) {
      app_name = argv[i + 1];
    } else if (strcmp(argv[i], "--show-after") == 0) {
      show_after = g_ascii_strtod(argv[i + 1], NULL);
    } else {
      id = NULL;
      break;
    }
  }
  /* Writing the range as a negated "inside" test also rejects NaN, for which both comparisons are
     false. */
  if (!id || !g_application_id_is_valid(id) || !(show_after >= 0 && show_after < 60)) {
    fprintf(stderr, "usage: %s --id <application id> [--name <name>] [--show-after <seconds>]\n",
            argv[0]);
    return 2;
  }
  log_path = g_getenv("QX_CHAT_APP_LOG");
  /* The window class names the application, as desktop entries expect. */
  g_set_prgname(id);
  g_set_application_name(app_name);
  GtkApplication *app = gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  /* Passes an argument count of 1 so that GApplication sees only the program name; it would
     otherwise try to handle the options already read above. */
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
