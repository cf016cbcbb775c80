#pragma once

#include "database_export.h"

#include <QObject>
#include <QString>

namespace database {
namespace base {

// Base of the stored objects: a QObject with one text, the topic under
// which the object is stored. Derived objects are values: copying makes a
// fresh QObject (no parent, no connections) with the same values.
class LIBSMTP_DATABASE_EXPORT topicbase_t : public QObject {
    Q_OBJECT
public:
    explicit topicbase_t(QString const& topic = QString(), QObject* parent = nullptr);
    topicbase_t(topicbase_t const& other);
    topicbase_t& operator=(topicbase_t const& other);
    ~topicbase_t() override;

    QString getTopic() const;
    void setTopic(QString const& topic);

private:
    QString topic_;
};

}  // namespace base
}  // namespace database
