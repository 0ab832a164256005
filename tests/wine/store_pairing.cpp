// Stores a pairing where the Windows bridge reads it, its token protected as
// the bridge protects it: store_pairing SERVER_URL TOKEN.
#include "platform/json_file_store.h"
#include "platform/key_value_store.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvelin"));
    QCoreApplication::setApplicationName(QStringLiteral("Bridge"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: store_pairing SERVER_URL TOKEN\n");
        return 2;
    }
    try {
        const auto store = bridge::JsonFileStore::openDefault();
        store->setValue(QStringLiteral("server_url"), arguments.at(1));
        store->setValue(QStringLiteral("bridge_token"), arguments.at(2));
        std::printf("%s\n", qPrintable(store->filePath()));
    } catch (const bridge::KeyValueStoreError &e) {
        std::fprintf(stderr, "store_pairing: %s\n", e.what());
        return 1;
    }
    return 0;
}
