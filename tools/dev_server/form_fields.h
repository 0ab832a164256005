#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <utility>

namespace bridge::dev {

// The fields of a query string or an application/x-www-form-urlencoded
// body: "+" is a blank and "%2B" a plus sign, as a browser's form and curl
// send them; text is UTF-8. A field given twice keeps its first value.
class FormFields
{
public:
    FormFields() = default;
    [[nodiscard]] static FormFields parse(QByteArrayView encoded);
    // A form body of these fields, in order, that parse() reads back.
    [[nodiscard]] static QByteArray encode(const QList<std::pair<QString, QString>> &fields);

    // Fields of `more` not given here already.
    void add(const FormFields &more);
    [[nodiscard]] bool has(const QString &name) const;
    // Empty when absent.
    [[nodiscard]] QString value(const QString &name) const;

private:
    QList<std::pair<QString, QString>> m_fields;
};

} // namespace bridge::dev
