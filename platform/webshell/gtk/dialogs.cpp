// Native file and message dialogs, shown on the main thread and waited for by workers.
#include "gtk_app.hpp"

#include <webshell/guarded.hpp>

#include <vk/thread_annotations.hpp>

#include <condition_variable>

namespace webshell::gtk {
namespace {

// Shows a dialog on the main thread and waits for its answer on the calling (worker) thread. Gives
// `fallback` at once when the app is exiting, so a worker never holds up the exit.
template <class T>
T run_dialog(GtkApp& app, std::function<GtkWidget*()> make, std::function<T(GtkWidget*, int)> answer, T fallback) {
  // Waiting here would block the loop that has to show the dialog and deliver its response, so a
  // call from the main thread gets the fallback instead of a deadlock.
  if (app.on_main_thread()) {
    std::fprintf(stderr, "a dialog was asked for on the main thread; dialogs are waited on from workers\n");
    return fallback;
  }
  if (app.exiting()) return fallback;
  // Shared by the waiting worker, the posted task and the response handler; the shared_ptr keeps
  // it alive after the worker has returned on exit while the task or an open dialog may still
  // touch it.
  struct State {
    vk::Mutex mu;
    std::condition_variable cv;
    std::optional<T> value TS_GUARDED_BY(mu);
    bool abandoned TS_GUARDED_BY(mu) = false;
  };
  auto state = std::make_shared<State>();
  auto posted = app.post([&app, state, make = std::move(make), answer = std::move(answer)] {
    {
      vk::MutexLock lock(state->mu);
      if (state->abandoned) return;
    }
    GtkWidget* dialog = make();
    app.track_dialog(dialog);
    struct Ctx {
      GtkApp* app;
      std::shared_ptr<State> state;
      std::function<T(GtkWidget*, int)> answer;
    };
    // Ctx is owned by the signal connection: the destroy notify passed below deletes it when the
    // closure is released, at the latest when the dialog is destroyed.
    auto* ctx = new Ctx{&app, state, answer};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          // The answer reads the chooser's selection, so it must run before the widget is
          // destroyed at the end of this handler.
          T v = c->answer(GTK_WIDGET(d), response);
          c->app->untrack_dialog(GTK_WIDGET(d));
          {
            vk::MutexLock lock(c->state->mu);
            // Only the first response is kept; a later one cannot overwrite an answer the worker
            // may already be taking.
            if (!c->state->value) c->state->value = std::move(v);
          }
          c->state->cv.notify_all();
          // Destroyed last: this can release the closure and so delete the Ctx that c points to,
          // so c is not used after it.
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        ctx, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // Nothing will ever answer a task that was not posted, so the worker must not wait for one.
  if (!posted) return fallback;
  vk::MutexLock lock(state->mu);
  while (true) {
    // Waits in 50 ms steps so that exiting is noticed even when no response ever notifies the
    // variable.
    if (!state->value) lock.wait_for(state->cv, std::chrono::milliseconds(50));
    if (state->value) return std::move(*state->value);
    if (app.exiting()) {
      // Set under the lock, so a task that has not started yet sees it and shows nothing; an
      // answer given later is stored in the state and dropped.
      state->abandoned = true;
      return fallback;
    }
  }
}

class GDialogs : public Dialogs {
 public:
  explicit GDialogs(GtkApp& app) : app_(app) {}

  // True only for the OK button; the cancel button, closing the dialog and the fallback all give
  // false.
  bool message(const MessageDialog& d) override {
    return run_dialog<bool>(
        app_,
        [d] {
          // The message is passed through "%s" so that a percent sign in it is shown as it is.
          GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                                d.level == MessageDialog::Level::Warning ? GTK_MESSAGE_WARNING
                                                                                         : GTK_MESSAGE_INFO,
                                                GTK_BUTTONS_NONE, "%s", d.message.c_str());
          gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
          // Without a cancel label the dialog has OK as its only button.
          if (!d.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(w), d.cancel_label.c_str(), GTK_RESPONSE_REJECT);
          gtk_dialog_add_button(GTK_DIALOG(w), d.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
          gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
          gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
          return w;
        },
        [](GtkWidget*, int response) { return response == GTK_RESPONSE_ACCEPT; }, false);
  }

  std::optional<std::filesystem::path> save_file(const SaveDialog& d) override {
    return run_dialog<std::optional<std::filesystem::path>>(
        app_,
        [d] {
          GtkWidget* w = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
          gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(w), TRUE);
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(w), d.default_name.c_str());
          return w;
        },
        chosen, std::nullopt);
  }

  std::optional<std::filesystem::path> pick_folder() override {
    return run_dialog<std::optional<std::filesystem::path>>(
        app_,
        [] {
          return gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                             GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        },
        chosen, std::nullopt);
  }

  std::optional<std::vector<std::filesystem::path>> open_files(bool multiple) override {
    return run_dialog<std::optional<std::vector<std::filesystem::path>>>(
        app_,
        [multiple] {
          GtkWidget* w = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
          gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(w), multiple ? TRUE : FALSE);
          return w;
        },
        [](GtkWidget* w, int response) -> std::optional<std::vector<std::filesystem::path>> {
          if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
          std::vector<std::filesystem::path> out;
          // The list and each name in it are this code's to free; each name is copied into a path
          // before the list is released.
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(w));
          for (GSList* n = names; n; n = n->next) out.emplace_back(static_cast<char*>(n->data));
          g_slist_free_full(names, g_free);
          return out;
        },
        std::nullopt);
  }

 private:
  // A path only for the accept button with a local file name chosen; cancelling, closing or a
  // chooser with no local file name gives nullopt.
  static std::optional<std::filesystem::path> chosen(GtkWidget* w, int response) {
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
    if (!name) return std::nullopt;
    std::filesystem::path p(name);
    g_free(name);
    return p;
  }
  GtkApp& app_;
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs(GtkApp& app) { return std::make_unique<GDialogs>(app); }

}  // namespace webshell::gtk
