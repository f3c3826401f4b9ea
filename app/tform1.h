#pragma once

#include "importedlibrary.h"
#include "handover.h"
#include "handoverevents.h"
#include "udpserver.h"
#include "udpsocket.h"

#include <QScrollArea>

#include <cstdint>
#include <span>
#include <string>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The program's one window. Its fields are its components, named as the
// window's layout names them; its methods are the handlers of their events.
// The window scrolls when made smaller than its controls; it never moves
// or resizes them.
class TForm1 : public QScrollArea {
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

private:
    // Served on the UI thread for the window's whole life: the server hands
    // its datagrams over through reports_, the library's callback its texts
    // through AgentLogQueue(), which outlives the window. Two queues, so
    // that a text appended inline, inside a library call, brings no report
    // handler with it. Declared first, they go after the server.
    HandOver reports_;
    HandOverEvents reportEvents_{reports_};
    HandOverEvents logEvents_;

public:
    QPushButton* ButtonOpenDoor;
    TUdpSocket udp;
    QLineEdit* ip;
    QLineEdit* port;
    QLineEdit* msg;
    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLineEdit* ReceivedMsg;
    TIdUDPServer server;
    QLabel* Label4;
    QPushButton* StartListen;
    QPushButton* StartService;
    QPushButton* StopService;
    QPlainTextEdit* Memo1;
    QPushButton* ButtonClear;
    QPushButton* ButtonAddRight;

    void ButtonOpenDoorClick(QObject* Sender);
    void OnUdpReceived(TIdUDPServer* Sender, std::span<const std::uint8_t> AData,
                       TIdSocketHandle* ABinding);
    void StartListenClick(QObject* Sender);
    void StartServiceClick(QObject* Sender);
    void StopServiceClick(QObject* Sender);
    void ButtonClearClick(QObject* Sender);
    void ButtonAddRightClick(QObject* Sender);

    // The operation log: one line appended, and its whole text as GBK with
    // CR LF line ends.
    void AppendLogLine(const std::string& line);
    std::string LogText() const;

protected:
    bool event(QEvent* e) override;

private:
    void buildLayout();
    void connectHandlers();
    void fitFrame();

    ControllerLibrary library_ = ImportedLibrary();
    QWidget* content_ = nullptr;
    bool framed_ = false;
};

// The application's one window while it exists, null otherwise. (The
// library's callback reaches the log through AttachAgentLog, which the
// window sets and clears, not through this.)
extern TForm1* Form1;

// What the window's places and sizes are multiplied by, given the text height
// of "0" in the window's font and the screen's density over 96 dots per
// inch. The layout was drawn for a text height of 13 pixels at 96 dots per
// inch: a font of another height scales it by that height over 13; at the
// designed height only the density counts.
double LayoutScale(int textHeight, double screenScale);
