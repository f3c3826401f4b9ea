#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <utility>

// Answers every modal message box with OK while it lives, after noting what
// each showed: a missing box shows as seen == 0, an extra one as seen > 1,
// and neither hangs the test.
//
// whileOpen runs once, in the first box's own event loop, before that box is
// answered. keepOpenUntil, when set, holds each box open until it returns
// true, or five seconds have passed: the give-up that makes a condition that
// never comes fail the test instead of hanging it.
// What one box showed.
struct SeenBox {
    QString title;
    QString text;
    Qt::TextFormat textFormat = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool modal = false;
    bool heldToTheEnd = false;  // keepOpenUntil turned true while it was open
};

// Its own fields are the last box's, for the tests that expect one.
class BoxWatcher : public QObject, public SeenBox {
public:
    QList<SeenBox> boxes;  // every box answered, in order
    int seen = 0;          // how many: boxes.size()

    std::function<void()> whileOpen;
    std::function<bool()> keepOpenUntil;

    BoxWatcher()
    {
        // Qt does not fire a timer again while its own slot runs, so the
        // event loops that whileOpen runs do not answer the box under it.
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

private:
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (box != current_) {
            current_ = box;
            open_.start();
            note(*box);
            if (whileOpen)
                std::exchange(whileOpen, nullptr)();
            if (!current_ || !current_->isVisible())  // whileOpen closed it
                return;
        }
        if (keepOpenUntil) {
            if (keepOpenUntil())
                boxes.back().heldToTheEnd = heldToTheEnd = true;
            else if (open_.elapsed() < 5000)
                return;
        }
        current_ = nullptr;
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    void note(const QMessageBox& box)
    {
        SeenBox b;
        b.title = box.windowTitle();
        b.text = box.text();
        b.textFormat = box.textFormat();
        b.icon = box.icon();
        b.modal = box.windowModality() == Qt::ApplicationModal;
        for (QAbstractButton* button : box.buttons())
            b.buttons << button->text();
        boxes << b;
        seen = int(boxes.size());
        static_cast<SeenBox&>(*this) = b;
    }

    QTimer timer_;
    QPointer<QMessageBox> current_;
    QElapsedTimer open_;
};
