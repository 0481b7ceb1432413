#pragma once

#include <QHash>
#include <QList>
#include <QScrollArea>
#include <QUuid>

#include <functional>

class QVBoxLayout;

// A scrolling column of row widgets, one per key, made only as they come
// into view: a list of a thousand records opens with a screenful of rows.
// A row stays the same widget (with its state) while its key stays listed.
class LazyRowList : public QScrollArea {
    Q_OBJECT
public:
    // Makes the row of the record at `index`, or brings an existing one up
    // to date with it.
    using MakeRow = std::function<QWidget*(int index)>;
    using UpdateRow = std::function<void(QWidget* row, int index)>;

    LazyRowList(MakeRow make, UpdateRow update, QWidget* parent = nullptr);

    inline static constexpr int batchSize = 8;

    void setKeys(const QList<QUuid>& keys);
    const QList<QUuid>& keys() const { return m_keys; }
    int builtRowCount() const { return m_built; }
    QWidget* row(const QUuid& key) const { return m_rows.value(key); }

private:
    void layOut(int count);
    void append(int count);
    void buildMoreIfNeeded();

    MakeRow m_make;
    UpdateRow m_update;
    QVBoxLayout* m_column;
    QList<QUuid> m_keys;
    QHash<QUuid, QWidget*> m_rows;
    int m_built = 0;
};
