#pragma once

// The frame every dialog of the program wears: frameless and translucent like the main window,
// with its soft shadow, the title bar in its dialog form, a content area and a button bar.

#include <QDialog>
#include <QPointer>

class QBoxLayout;
class QLabel;
class QPushButton;
class TitleBar;

class AppDialog : public QDialog
{
    Q_OBJECT

public:
    AppDialog(const QString &title, int contentWidth, QWidget *parent = nullptr);

    QBoxLayout *contentLayout() const { return m_contentLayout; }
    // Starts with a stretch, so buttons added to it line up at the right.
    QBoxLayout *buttonLayout() const { return m_buttonLayout; }
    // The width a word-wrapped label in the content area may take: the content width less the
    // content margins (18 each side) and the frame's two 1-pixel borders.
    int innerWidth() const { return m_contentWidth - 38; }

    static QPushButton *dialogButton(QWidget *parent, const QString &text, const QString &objectName);
    // A word-wrapped label of the content area's width, for the stylesheet's `objectName`.
    QLabel *wrappedLabel(const QString &text, const QString &objectName);

protected:
    // Puts the dialog's centre on its owner's top-level window's centre; without an owner it
    // stays where it is.
    void centreOnOwner();

    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_contentWidth;
    QWidget *m_shadow = nullptr;
    QPointer<QWidget> m_dim; // "dialogDim" over the window behind, while shown
    TitleBar *m_titleBar = nullptr;
    QBoxLayout *m_contentLayout = nullptr;
    QBoxLayout *m_buttonLayout = nullptr;
};
