// Work a page queued and objects it made end with that page: its calls waiting for a worker are
// dropped unanswered and let go of what they hold, pages take turns on a worker, and its images are
// closed and capped in total pixels.
#include "channel.hpp"
#include "running_app.hpp"

#include <webshell/resources.hpp>

#include <vk/thread_annotations.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>

namespace {

using nlohmann::json;
using webshell::headless::Answer;

// Holds the first message dialog open until let go, and notes every dialog's text in the order opened.
struct DialogGate {
  vk::Mutex mu;
  std::condition_variable cv;
  bool open TS_GUARDED_BY(mu) = false;
  std::vector<std::string> shown TS_GUARDED_BY(mu);
  std::promise<void> first_shown;

  void opened(const std::string& text) {
    vk::MutexLock lock(mu);
    shown.push_back(text.substr(0, 16));
    if (shown.size() != 1) return;
    first_shown.set_value();
    while (!open) lock.wait(cv);
  }
  void let_go() {
    {
      vk::MutexLock lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::vector<std::string> texts() {
    vk::MutexLock lock(mu);
    return shown;
  }
};

class PageWork : public RunningApp {
 protected:
  void SetUp() override {
    plugins.push_back(webshell::plugin::Dialog{});
    script.on_message = [gate = gate](const std::string& text) { gate->opened(text); };
    start({"main", "other"});
  }
  void TearDown() override {
    gate->let_go();
    RunningApp::TearDown();
  }
  // A dialog asked for without waiting for its answer: what the call was answered at once, if anything.
  std::optional<Answer> ask(const std::string& view, const std::string& text) {
    return h().call_from(view, "plugin:dialog|message", json{{"message", text}}.dump(), std::chrono::milliseconds(0));
  }
  std::shared_ptr<DialogGate> gate = std::make_shared<DialogGate>();
};

TEST_F(PageWork, AGonePagesQueuedDialogsNeverOpenNorHoldAnyOtherPage) {
  EXPECT_FALSE(ask("main", "first"));
  gate->first_shown.get_future().wait();
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(ask("main", "queued " + std::to_string(i)));
  h().page_load("main", "app://localhost/index.html");
  EXPECT_FALSE(ask("other", "other page"));
  EXPECT_FALSE(ask("main", "next page"));
  EXPECT_FALSE(ask("other", "other again"));
  EXPECT_FALSE(ask("main", "next again"));
  gate->let_go();
  // Answered once every call queued before it on its page has run.
  EXPECT_EQ(call_from("main", "plugin:dialog|message", json{{"message", "last"}}.dump()), (Answer{true, "false"}));
  // Pages take turns, one call each.
  const std::vector<std::string> expected = {"first", "other page", "next page", "other again", "next again", "last"};
  EXPECT_EQ(gate->texts(), expected);
}

TEST_F(PageWork, QueuedCallsAreBoundedInBytesAndLetGoWithTheirPage) {
  constexpr std::size_t kBound = 4096;
  webshell::CommandChannel channel(*app, kBound);
  // `text` asked for on the channel from `view`'s page: refused at once, or queued (nothing).
  // A queued call is answered long after its ask: the answer goes to a slot of its own.
  struct Slot {
    vk::Mutex mu;
    std::optional<Answer> answer TS_GUARDED_BY(mu);
  };
  const auto queue = [&](const std::string& view, const std::string& text) -> std::optional<Answer> {
    auto slot = std::make_shared<Slot>();
    std::promise<void> done;
    EXPECT_TRUE(app->post([&] {
      webshell::Call call;
      call.command = "plugin:dialog|message";
      call.json = json{{"message", text}}.dump();
      call.call_key = app->call_key();
      call.webview_label = view;
      call.window_label = view;
      channel.handle(std::move(call), webshell::Responder([slot](bool ok, std::string t) {
                       vk::MutexLock lock(slot->mu);
                       slot->answer = Answer{ok, std::move(t)};
                     }));
      done.set_value();
    }).ok());
    done.get_future().wait();
    vk::MutexLock lock(slot->mu);
    return slot->answer;
  };
  EXPECT_FALSE(queue("main", "first"));
  gate->first_shown.get_future().wait();
  const std::string big(1000, 'x');
  const std::size_t call_bytes = json{{"message", big}}.dump().size() + webshell::kQueuedCallCost;
  EXPECT_FALSE(queue("main", big));
  EXPECT_FALSE(queue("main", big));
  const auto refused = queue("main", big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Answer{false, webshell::page_calls_queued_text("plugin:dialog|message", call_bytes,
                                                                       2 * call_bytes + 19 + webshell::kQueuedCallCost, kBound)}));
  // The gone page's calls let go of their bytes: the next page's are taken.
  const auto gone = app->page_of("main");
  h().page_load("main", "app://localhost/index.html");
  channel.page_gone(gone.get());
  EXPECT_FALSE(queue("main", big));
  EXPECT_FALSE(queue("main", big));
  gate->let_go();
}

TEST_F(PageWork, ImagesEndWithTheirPage) {
  const json pixel = {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}};
  const auto made = [&](const std::string& view) {
    const Answer a = call_from(view, "plugin:image|new", pixel.dump());
    EXPECT_TRUE(a.ok) << a.text;
    return a.text;
  };
  const std::string mine = made("main");
  const std::string theirs = made("other");
  h().page_load("main", "app://localhost/index.html");
  EXPECT_EQ(call_from("main", "plugin:image|rgba", "{\"rid\":" + mine + "}"),
            (Answer{false, "resource " + mine + " not found"}));
  EXPECT_EQ(call_from("other", "plugin:image|rgba", "{\"rid\":" + theirs + "}"), (Answer{true, "[1,2,3,4]"}));
}

// The documents of one view (its top page, its frames) each own their calls and what they made.
class FrameWork : public PageWork {
 protected:
  std::optional<Answer> from(const std::string& view, const std::string& document, const std::string& command,
                             const json& args, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    webshell::Call c;
    c.command = command;
    c.json = args.dump();
    c.call_key = app->call_key();
    c.webview_label = c.window_label = view;
    c.document = document;
    return h().call(std::move(c), timeout);
  }
  const std::string top = "top-document-0001", frame = "frame-document-01";
};

TEST_F(FrameWork, AnImageIsReadOnlyByTheDocumentThatMadeIt) {
  const json pixel = {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}};
  const auto made = from("main", frame, "plugin:image|new", pixel);
  ASSERT_TRUE(made && made->ok);
  const std::string rid = made->text;
  const json named = {{"rid", std::stoul(rid)}};
  const Answer not_found{false, "resource " + rid + " not found"};
  EXPECT_EQ(from("main", frame, "plugin:image|rgba", named), (Answer{true, "[1,2,3,4]"}));
  // Knowing the id is not enough: the view's other document, another view's, a page naming none.
  EXPECT_EQ(from("main", top, "plugin:image|rgba", named), not_found);
  EXPECT_EQ(from("other", frame, "plugin:image|rgba", named), not_found);
  EXPECT_EQ(from("main", "", "plugin:image|rgba", named), not_found);
  EXPECT_EQ(from("main", top, "plugin:resources|close", named), not_found);
  // Its document gone (the frame reloaded): the image goes, and the gone name reaches nothing.
  h().document_gone("main", frame);
  EXPECT_EQ(app->resources().get(static_cast<webshell::ResourceId>(std::stoul(rid))), nullptr);
  EXPECT_FALSE(from("main", frame, "plugin:image|rgba", named, std::chrono::milliseconds(200)));
  const auto next = from("main", "frame-document-02", "plugin:image|rgba", named);
  EXPECT_EQ(next, not_found);
}

TEST_F(FrameWork, AGoneFramesQueuedDialogsNeverOpenWhileItsTopPageGoesOn) {
  EXPECT_FALSE(from("main", top, "plugin:dialog|message", {{"message", "first"}}, std::chrono::milliseconds(0)));
  gate->first_shown.get_future().wait();
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(from("main", frame, "plugin:dialog|message", {{"message", "frame " + std::to_string(i)}},
                      std::chrono::milliseconds(0)));
  h().document_gone("main", frame);
  gate->let_go();
  EXPECT_EQ(from("main", top, "plugin:dialog|message", {{"message", "last"}}), (Answer{true, "false"}));
  EXPECT_EQ(gate->texts(), (std::vector<std::string>{"first", "last"}));
}

// A large call travels apart from the notice that its document went, and may be checked after it.
TEST_F(FrameWork, ADocumentGoneBeforeItsFirstCallIsCheckedStaysGone) {
  h().document_gone("main", frame);
  EXPECT_FALSE(from("main", frame, "plugin:event|emit", {{"event", "e"}}, std::chrono::milliseconds(200)));
  EXPECT_EQ(from("main", top, "plugin:event|emit", {{"event", "e"}}), (Answer{true, "null"}));
}

TEST_F(FrameWork, AViewsLiveDocumentsAreCapped) {
  const auto name = [](std::size_t i) { return "document-" + std::to_string(100000000 + i); };
  for (std::size_t i = 0; i < webshell::kMaxViewDocuments; ++i)
    ASSERT_EQ(from("main", name(i), "plugin:event|emit", {{"event", "e"}}), (Answer{true, "null"})) << i;
  const std::string more = name(webshell::kMaxViewDocuments);
  EXPECT_EQ(from("main", more, "plugin:event|emit", {{"event", "e"}}),
            (Answer{false, webshell::too_many_documents_text("main")}));
  // Another view has its own; one that goes makes room; a new top page starts afresh.
  EXPECT_EQ(from("other", more, "plugin:event|emit", {{"event", "e"}}), (Answer{true, "null"}));
  h().document_gone("main", name(0));
  EXPECT_EQ(from("main", more, "plugin:event|emit", {{"event", "e"}}), (Answer{true, "null"}));
  h().page_load("main", "app://localhost/index.html");
  EXPECT_EQ(from("main", name(0), "plugin:event|emit", {{"event", "e"}}), (Answer{true, "null"}));
}

TEST(PageResourceTable, APagesImagesAreCappedInPixelsAndEndWithIt) {
  webshell::ResourceTable table;
  webshell::PageLife page("main");
  const auto image = [] { return std::make_shared<webshell::Resource>(); };
  auto most = table.add_for(image(), &page, webshell::kMaxPagePixels - 1);
  ASSERT_TRUE(most.ok()) << most.error();
  EXPECT_EQ(table.add_for(image(), &page, 2).error(),
            "the page's images hold 67108863 pixels: 2 more pass the cap of 67108864 pixels");
  // The program's own objects and another page's count against nothing of this page.
  webshell::PageLife other("other");
  EXPECT_TRUE(table.add_for(image(), nullptr, 2).ok());
  EXPECT_TRUE(table.add_for(image(), &other, 2).ok());
  // Closing an image gives its pixels back.
  ASSERT_TRUE(table.close(*most));
  auto small = table.add_for(image(), &page, 2);
  ASSERT_TRUE(small.ok());
  page.end();
  table.end_page(&page);
  EXPECT_EQ(table.get(*small), nullptr);
  EXPECT_EQ(table.add_for(image(), &page, 1).error(), "the page that asked has gone");
}

}  // namespace
