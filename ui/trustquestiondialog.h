#pragma once

// Asked once, at a first start (and once of those who started before it was asked): who may
// use the shared folder, and whether a new device is mounted without asking. OK (the default)
// stores both choices and that they were made; Escape leaves everything as it was, to be asked
// again at the next start.

#include "ui/appdialog.h"

class TrustChoices;

class TrustQuestionDialog : public AppDialog
{
    Q_OBJECT

public:
    explicit TrustQuestionDialog(QWidget *parent = nullptr);

    void accept() override;

private:
    TrustChoices *m_choices = nullptr;
};
