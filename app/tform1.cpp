#include "tform1.h"

#include "agentcallback.h"
#include "errorreport.h"
#include "frame.h"
#include "gbk.h"
#include "reporttext.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <cmath>
#include <limits>

TForm1* Form1 = nullptr;

namespace {

// The layout was drawn for 96 dots per inch and a 13-pixel text height.
constexpr int DesignedLeft = 288, DesignedTop = 299, DesignedWidth = 587, DesignedHeight = 616;
constexpr int ContentWidth = 529, ContentHeight = 561;
constexpr int DesignedTextHeight = 13;

// Every text the window writes into a control goes through here. Replacing a
// text with an equal one changes nothing: the user's selection and caret
// stay where they are.
void replaceText(QLineEdit* edit, const QString& text)
{
    if (edit->text() != text)
        edit->setText(text);
}

void replaceText(QPlainTextEdit* memo, const QString& text)
{
    if (memo->toPlainText() != text)
        memo->setPlainText(text);
}

// A lone CR or LF in a line of the log stays in that line and shows as
// nothing, as in a Windows edit control: the memo keeps it as an object
// replacement character, which it draws as nothing (no object handler is
// registered), whose format holds the character it stands for. CR LF
// breaks the line.
constexpr int LoneLineEnd = QTextFormat::UserProperty;

// Inserts a line of the log and the line break after it.
void insertLine(QTextCursor& at, const QString& line)
{
    const QTextCharFormat plain;
    qsizetype from = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            continue;
        if (i > from)
            at.insertText(line.mid(from, i - from), plain);
        if (c == QLatin1Char('\r') && i + 1 < line.size() && line[i + 1] == QLatin1Char('\n')) {
            at.insertText(QStringLiteral("\n"), plain);
            ++i;
        } else {
            QTextCharFormat lone;
            lone.setProperty(LoneLineEnd, int(c.unicode()));
            at.insertText(QString(QChar::ObjectReplacementCharacter), lone);
        }
        from = i + 1;
    }
    if (from < line.size())
        at.insertText(line.mid(from), plain);
    at.insertText(QStringLiteral("\n"), plain);
}

// The character that the object replacement character at position stands
// for: a lone CR or LF, or itself where it is not one of those.
QChar storedAt(const QTextDocument* log, int position)
{
    const QTextBlock line = log->findBlock(position);
    for (auto part = line.begin(); !part.atEnd(); ++part) {
        const QTextFragment fragment = part.fragment();
        if (fragment.contains(position)) {
            const QVariant lone = fragment.charFormat().property(LoneLineEnd);
            return lone.isValid() ? QChar(lone.toInt()) : QChar(QChar::ObjectReplacementCharacter);
        }
    }
    return QChar::ObjectReplacementCharacter;
}

double screenScale()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInch() / 96.0 : 1.0;
}

// Fonts that show the Chinese captions at 11 pixels, in the order preferred:
// Windows' own two, then the one Linux gets from its packages. Without any of
// them the toolkit's default font stands in.
const char* const FontFamilies[] = {"Microsoft YaHei", "SimSun", "WenQuanYi Micro Hei"};

QFont windowFont(double screen)
{
    QFont font;
    const QStringList known = QFontDatabase::families();
    for (const char* family : FontFamilies) {
        if (known.contains(QLatin1String(family))) {
            font = QFont(QString::fromLatin1(family));
            break;
        }
    }
    font.setPixelSize(static_cast<int>(std::lround(11 * screen)));
    return font;
}

}  // namespace

double LayoutScale(int textHeight, double screen)
{
    if (textHeight == static_cast<int>(std::lround(DesignedTextHeight * screen)))
        return screen;
    return textHeight / double(DesignedTextHeight);
}

namespace {

int textHeight(const QFont& font)
{
    return QFontMetrics(font).size(Qt::TextSingleLine, QStringLiteral("0")).height();
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QScrollArea(parent),
      logEvents_(AgentLogQueue()),
      server(reports_)
{
    Form1 = this;
    buildLayout();
    connectHandlers();
    server.OnUDPRead = [this](TIdUDPServer* sender, std::span<const std::uint8_t> data,
                              TIdSocketHandle* binding) { OnUdpReceived(sender, data, binding); };
    AttachAgentLog([this](const std::string& line) { AppendLogLine(line); });
}

TForm1::~TForm1()
{
    // Controls go first; then the members: the server (its listener is
    // stopped, a hand-over of it still pending dropped unrun, and waited
    // for), the door client, and the queues.
    DetachAgentLog();
    Form1 = nullptr;
    delete takeWidget();
}

void TForm1::buildLayout()
{
    const QFont font = windowFont(screenScale());
    const double scale = LayoutScale(textHeight(font), screenScale());
    const auto s = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };

    setObjectName("Form1");
    setWindowTitle("Form1");
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);  // only the controls take the focus
    setWidgetResizable(false);
    setFont(font);
    setGeometry(DesignedLeft, DesignedTop, DesignedWidth, DesignedHeight);

    content_ = new QWidget;
    content_->setObjectName("content");
    content_->setFixedSize(s(ContentWidth), s(ContentHeight));

    const auto place = [&](QWidget* w, const char* name, int x, int y, int width, int height) {
        w->setObjectName(name);
        w->setGeometry(s(x), s(y), s(width), s(height));
    };
    const auto label = [&](const char* name, const char* caption, int x, int y, int width) {
        auto* l = new QLabel(QString::fromUtf8(caption), GroupBox1);
        place(l, name, x, y, width, 13);
        return l;
    };
    const auto button = [&](const char* name, const char* caption, QWidget* parent, int x, int y,
                            int width, int height) {
        auto* b = new QPushButton(QString::fromUtf8(caption), parent);
        b->setAutoDefault(true);  // Enter clicks the focused button
        place(b, name, x, y, width, height);
        return b;
    };
    const auto edit = [&](const char* name, const char* text, int x, int y, int width) {
        auto* e = new QLineEdit(QString::fromUtf8(text), content_);
        e->setMaxLength(std::numeric_limits<int>::max());
        place(e, name, x, y, width, 21);
        return e;
    };

    // In the layout's order, which is also the stacking order.
    GroupBox1 = new QGroupBox(QString::fromUtf8("远程开门"), content_);
    place(GroupBox1, "GroupBox1", 40, 8, 489, 273);
    Label1 = label("Label1", "目标IP地址：", 38, 40, 70);
    Label2 = label("Label2", "目标端口号：", 36, 72, 72);
    Label3 = label("Label3", "发送字符数：", 36, 104, 72);
    Label4 = label("Label4", "接收到的数据：", 24, 232, 84);
    StartListen = button("StartListen", "开始监听上报", GroupBox1, 128, 160, 137, 57);
    ButtonOpenDoor = button("ButtonOpenDoor", "发送开门指令", content_, 296, 48, 105, 65);
    ip = edit("ip", "192.168.0.111", 168, 48, 121);
    port = edit("port", "65534", 168, 80, 121);
    msg = edit("msg", "", 168, 112, 121);
    ReceivedMsg = edit("ReceivedMsg", "", 168, 232, 281);
    StartService = button("StartService", "启动代理", content_, 40, 304, 113, 57);
    StopService = button("StopService", "停止代理", content_, 160, 304, 113, 57);
    Memo1 = new QPlainTextEdit(content_);
    place(Memo1, "Memo1", 40, 368, 489, 193);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);
    // Otherwise, to size its hidden scroll bar, the memo lays out the lines
    // at the bottom of the log after every append and keeps every line's
    // layout for good: two thirds of what a line of the log costs. With it,
    // only what is shown is laid out; the caret still scrolls the view, and
    // when it leaves the view the view centres on it.
    Memo1->setCenterOnScroll(true);
    Memo1->setPlainText("Memo1\n");
    ButtonClear = button("ButtonClear", "清除日志", content_, 408, 304, 121, 57);
    ButtonAddRight = button("ButtonAddRight", "添加权限", content_, 280, 304, 113, 57);

    setWidget(content_);

    QWidget* const order[] = {ButtonOpenDoor, ip, port, msg, StartListen, ReceivedMsg,
                              StartService, StopService, Memo1, ButtonClear, ButtonAddRight};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
    ButtonOpenDoor->setFocus();
}

void TForm1::connectHandlers()
{
    const auto bind = [this](QPushButton* button, void (TForm1::*handler)(QObject*)) {
        connect(button, &QPushButton::clicked, this,
                [this, button, handler] { Guarded([&] { (this->*handler)(button); }); });
    };
    bind(ButtonOpenDoor, &TForm1::ButtonOpenDoorClick);
    bind(StartListen, &TForm1::StartListenClick);
    bind(StartService, &TForm1::StartServiceClick);
    bind(StopService, &TForm1::StopServiceClick);
    bind(ButtonClear, &TForm1::ButtonClearClick);
    bind(ButtonAddRight, &TForm1::ButtonAddRightClick);
}

// With a window manager the stored place and size are the framed window's:
// once the frame is known, shrink the client area by it. Some platforms know
// the frame when the window is shown, others only when the window manager
// has moved it into its frame.
bool TForm1::event(QEvent* e)
{
    const bool handled = QScrollArea::event(e);
    switch (e->type()) {
    case QEvent::Show:
        QTimer::singleShot(0, this, [this] { fitFrame(); });
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ActivationChange:
        fitFrame();
        break;
    default:
        break;
    }
    return handled;
}

void TForm1::fitFrame()
{
    const QRect frame = frameGeometry();
    if (framed_ || !isVisible() || frame.size() == size())
        return;
    framed_ = true;
    resize(DesignedWidth - (frame.width() - width()), DesignedHeight - (frame.height() - height()));
    move(DesignedLeft, DesignedTop);
}

void TForm1::ButtonOpenDoorClick(QObject*)
{
    OpenDoorFrame frame;
    BuildOpenDoorFrame(frame);
    udp.SetRemoteHost(toGbk(ip->text()));
    udp.SetRemotePort(toGbk(port->text()));
    udp.SetActive(true);
    const int sent = udp.SendBytes(frame.data(), OpenDoorFrameSize, 0);
    replaceText(msg, QString::number(sent));
}

void TForm1::StartListenClick(QObject*)
{
    server.AddBinding();
    server.Binding(0).IP = "0.0.0.0";
    server.Binding(0).Port = ReportPort;
    try {
        server.SetActive(true);
    } catch (...) {
        // A click that could not listen leaves no binding behind, so the
        // click that can holds one socket, on the report port.
        server.RemoveLastBinding();
        throw;
    }
}

void TForm1::OnUdpReceived(TIdUDPServer*, std::span<const std::uint8_t> AData, TIdSocketHandle*)
{
    if (const auto text = ReportText(AData))
        replaceText(ReceivedMsg, fromGbk(*text));
}

void TForm1::StartServiceClick(QObject*)
{
    AppendLogLine(library_.start());
    library_.registerCallback();
}

void TForm1::StopServiceClick(QObject*)
{
    library_.clearCallback();
    AppendLogLine(library_.stop());
}

void TForm1::ButtonAddRightClick(QObject*)
{
    AppendLogLine(library_.addPermission(toGbk(ip->text())));
}

void TForm1::ButtonClearClick(QObject*)
{
    replaceText(Memo1, QString());
}

// Appending at the end gives the same text as rewriting the whole log with
// the line added, without a cost that grows with the log. As with a
// rewrite, the undo history goes: Ctrl+Z must not take library lines away.
// The edit block keeps the cursor from laying out the line it ends on,
// which the memo would keep.
void TForm1::AppendLogLine(const std::string& line)
{
    QTextCursor end(Memo1->document());
    end.beginEditBlock();
    end.movePosition(QTextCursor::End);
    insertLine(end, fromGbk(line));
    end.endEditBlock();
    Memo1->document()->clearUndoRedoStacks();
}

// The memo's plain text matches its document position for position, with
// '\n' between lines.
std::string TForm1::LogText() const
{
    const QString plain = Memo1->toPlainText();
    QString text;
    text.reserve(plain.size() + Memo1->blockCount());
    for (qsizetype i = 0; i < plain.size(); ++i) {
        if (plain[i] == QLatin1Char('\n'))
            text += QLatin1String("\r\n");
        else if (plain[i] == QChar::ObjectReplacementCharacter)
            text += storedAt(Memo1->document(), static_cast<int>(i));
        else
            text += plain[i];
    }
    return toGbk(text);
}
