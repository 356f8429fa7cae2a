#include "ui/ui.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "common/unicode_space.hpp"
#include "tui/markup.hpp"
#include "tui/terminal_screen.hpp"
#include "tui/theme.hpp"
#include "tui/width.hpp"
#include "ui/join_notice.hpp"

namespace ui {
namespace {

tui::Color rgb(std::string_view hex) {
  return *tui::Color::Parse(hex);
}

constexpr int kBoxRows = 3;       // the empty input box: one row of text and its border
constexpr int kMaxBoxRows = 7;    // five rows of text and the border
constexpr int kMaxResetRows = 5;  // rows of text the box still shows from the top

std::string paneTitle(std::string_view room, std::string_view alias) {
  return " " + escapeTags(room) + " \u00b7 " + escapeTags(alias) + " ";
}

}  // namespace

std::unique_ptr<UI> UI::New(std::string_view room, std::string_view alias, Send send,
                            Options options) {
  tui::Theme theme;
  theme.border = rgb(kMint);
  theme.title = rgb(kAmber);

  auto app = std::make_unique<tui::App>(theme);
  Mention mention(alias);

  std::unique_ptr<UI> ui(new UI());
  ui->app = std::move(app);
  ui->mention = std::move(mention);
  ui->alias_ = std::string(alias);
  ui->completion_ = Completion(alias);
  ui->send_ = std::move(send);
  ui->options_ = std::move(options);
  if (!ui->options_.clock) ui->options_.clock = localTime;

  ui->messages = std::make_shared<tui::TextView>(theme);
  ui->messages->SetBorder(true);
  ui->messages->SetTitle(paneTitle(room, alias));
  ui->messages->SetFollow(true);
  ui->messages->SetMarkup(true);
  ui->messages->SetUnreadLabel(
      [](const tui::TextView::Unread& u) { return unreadLabel(u.writes, u.notable); });

  ui->input_ = std::make_shared<tui::TextArea>(theme);
  ui->input_->SetBorder(true);
  ui->input_->SetPlaceholder("type a message\u2026");
  ui->input_->SetPlaceholderStyle(
      tui::Style{}.Foreground(tui::Color::Palette(8)).Background(tui::Color::Default()));

  ui->layout_ = std::make_shared<tui::Flex>(tui::Flex::Direction::Rows);
  ui->layout_->AddItem(ui->messages, 0, 1, false);
  ui->layout_->AddItem(ui->input_, kBoxRows, 0, true);
  ui->app->SetRoot(ui->layout_, true);

  // The widgets live as long as the UI, so the callbacks hold it by plain pointer; owning
  // pointers there would make the input box keep itself alive.
  UI* self = ui.get();
  ui->input_->SetChangedFunc([self] { self->onChange(); });
  ui->input_->SetInputCapture([self](const tui::KeyEvent& key) { return self->onKey(key); });
  return ui;
}

UI::~UI() {
  // The callbacks point back here; make sure nothing can call them during teardown.
  if (input_) {
    input_->SetChangedFunc(nullptr);
    input_->SetInputCapture(nullptr);
  }
}

void UI::Welcome(std::span<const std::string> texts) {
  messages->Write(welcomeBlock(texts));
}

void UI::Notice(std::string_view text) {
  messages->Write(noticeLine(text) + "\n");
}

void UI::onChange() {
  messages->SetFollow(true);
  const int innerWidth = input_->InnerRect().width;
  if (innerWidth <= 0) return;
  // The box keeps its text's width as it changes: measuring the whole text here would make a
  // paste cost the square of its length. Each line takes its own rows: counted as one, the
  // lines of a text with line feeds would not get room to show. Past the most rows the box
  // shows, how many more there are does not matter, and counting them all would again make a
  // paste of many lines cost the square of its length.
  const std::int64_t rows = input_->LineRows(kMaxResetRows);
  layout_->ResizeItem(input_.get(), rows > kMaxResetRows ? kMaxBoxRows : static_cast<int>(rows) + 2,
                      0);
  if (rows <= kMaxResetRows) input_->SetOffset(0, 0);
}

bool UI::onKey(const tui::KeyEvent& key) {
  if (key.key != tui::Key::Tab && key.key != tui::Key::Backtab) completion_.Reset();
  if (search_.Active() && searchKey(key)) return true;
  if (key.IsCtrl('r')) return startSearch();
  switch (key.key) {
    case tui::Key::Enter: {
      const std::string text = input_->GetText();
      if (!common::IsBlank(text)) {
        if (send_) send_(text);
        messages->Write(format(alias_, text, true, false, options_.clock()) + "\n");
      }
      history_.Add(text);
      input_->SetText("");
      return true;
    }
    // On the first or the last row; elsewhere they move the cursor between rows.
    case tui::Key::Up:
      return input_->CursorRow() == 0 && recall(history_.Older(input_->GetText()));
    case tui::Key::Down:
      return input_->CursorRow() + 1 >= input_->RowCount() &&
             recall(history_.Newer(input_->GetText()));
    case tui::Key::PgUp:
    case tui::Key::PgDn:
      messages->HandleKey(key);
      return true;
    case tui::Key::Tab:
    case tui::Key::Backtab:
      return complete(key.key == tui::Key::Backtab);
    default:
      return false;
  }
}

bool UI::complete(bool back) {
  const std::string& text = input_->GetText();
  const auto edit = completion_.Tab(text, input_->CursorByte(), back);
  if (!edit) return false;  // nothing to complete: the key does what it does without completion
  // Cycling through a single candidate changes nothing, and must not pull the pane back.
  if (text.compare(edit->from, edit->to - edit->from, edit->text) == 0) return true;
  std::string completed = text;
  completed.replace(edit->from, edit->to - edit->from, edit->text);
  input_->SetText(completed, edit->from + edit->text.size());
  return true;
}

bool UI::recall(std::optional<std::string> text) {
  if (!text) return false;
  input_->SetText(*text, text->size());
  return true;
}

void UI::Print(std::string_view line) {
  std::string shown;
  bool mentioned = false;
  std::string_view speaker;
  std::vector<std::string_view> joined;
  if (const auto sep = line.find(": "); sep != std::string_view::npos) {
    const std::string_view sender = line.substr(0, sep);
    speaker = sender;
    const std::string_view body = line.substr(sep + 2);
    mentioned = mention.Matches(body);
    shown = format(sender, body, false, mentioned, options_.clock());
  } else {
    shown.reserve(tui::EscapedSize(line) + 1);
    tui::AppendEscaped(shown, line);
    joined = JoinedNames(line);
  }
  shown += '\n';
  // Print waits for the update, so `speaker` and `joined`, views of `line`, outlive it.
  app->QueueUpdateDraw([this, &shown, mentioned, speaker, &joined] {
    completion_.Saw(speaker);
    for (const std::string_view name : joined) completion_.Saw(name);
    messages->Write(shown, mentioned);
    if (mentioned && screen) screen->Bell();
  });
}

common::Result<void> UI::Run() {
  auto created = options_.screen ? options_.screen() : tui::NewTerminalScreen();
  if (!created) return std::unexpected(created.error());
  screen = std::move(*created);
  app->SetScreen(screen);
  return app->Run();
}

void UI::Stop() {
  app->Stop();
}

void UI::OnInterrupt(std::function<void()> fn) {
  app->SetInterruptFunc(std::move(fn));
}

}  // namespace ui
