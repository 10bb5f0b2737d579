/*
 * Replaces the running process through execv with a null-terminated argument vector; control comes
 * back only when that call fails.
 */
#include "app/restart.h"

#include <QFile>

#include <vector>

#include <unistd.h>

namespace Restart {

bool startAgain(const QString &program, const QStringList &arguments)
{
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        words.push_back(argument.toLocal8Bit());
    // Points into `words`, so that vector must be complete and unchanged from here on.
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return false;
}

} // namespace Restart
