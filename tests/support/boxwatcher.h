#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

// Answers the next modal message box with OK, after noting what it showed.
// Gives up after five seconds so that a missing box fails the test instead
// of hanging it.
class BoxWatcher : public QObject {
public:
    QString title;
    QString text;
    Qt::TextFormat textFormat = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool modal = false;
    int seen = 0;

    BoxWatcher()
    {
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

    // Run while the box is open, before it is answered (at most once).
    std::function<void()> whileOpen;

private:
    void poll()
    {
        if (++ticks_ > 1000) {
            timer_.stop();
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        text = box->text();
        textFormat = box->textFormat();
        icon = box->icon();
        modal = box->windowModality() == Qt::ApplicationModal;
        buttons.clear();
        for (QAbstractButton* b : box->buttons())
            buttons << b->text();
        if (whileOpen) {
            auto run = std::move(whileOpen);
            whileOpen = nullptr;
            run();
        }
        ++seen;
        timer_.stop();
        box->button(QMessageBox::Ok)->click();
    }

    QTimer timer_;
    int ticks_ = 0;
};
