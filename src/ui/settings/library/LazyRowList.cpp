/*
 * Keeps a scrolling column of row widgets, keyed by UUID, and builds rows in batches of batchSize
 * as the user nears the bottom. setKeys lays out the first rows again, reusing the widget of any
 * key still among them and deleting the rest. append makes or updates rows from m_built up to a
 * count. buildMoreIfNeeded runs on scrolling, on range changes and after each append. m_built
 * counts the placed rows, which are always the first m_built keys.
 */
#include "ui/settings/library/LazyRowList.h"

#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

LazyRowList::LazyRowList(MakeRow make, UpdateRow update, QWidget* parent)
    : QScrollArea(parent)
    , m_make(std::move(make))
    , m_update(std::move(update)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget;
    m_column = new QVBoxLayout(content);
    m_column->setSpacing(12);
    m_column->setContentsMargins(12, 12, 12, 12);
    // The trailing stretch keeps rows packed at the top; rows are inserted before it by index.
    m_column->addStretch();
    setWidget(content);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &LazyRowList::buildMoreIfNeeded);
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &LazyRowList::buildMoreIfNeeded);
}

void LazyRowList::setKeys(const QList<QUuid>& keys) {
    m_keys = keys;
    // Keeps at least as many rows as were built: with 20 built and 15 new keys, layOut(20) is cut
    // down to 15.
    layOut(std::max(m_built, batchSize));
}

void LazyRowList::layOut(int count) {
    count = std::min<int>(count, static_cast<int>(m_keys.size()));
    for (QWidget* row : std::as_const(m_rows)) {
        m_column->removeWidget(row);
    }
    // Rows beyond the ones to show may be left from before the list shrank.
    QHash<QUuid, QWidget*> kept;
    for (int index = 0; index < count; ++index) {
        if (QWidget* row = m_rows.take(m_keys[index])) {
            kept.insert(m_keys[index], row);
        }
    }
    for (QWidget* row : std::as_const(m_rows)) {
        row->hide();
        row->deleteLater();
    }
    m_rows = kept;
    // Reset so that append inserts the kept rows again, from index 0, in the new key order.
    m_built = 0;
    append(count);
}

void LazyRowList::append(int count) {
    count = std::min<int>(count, static_cast<int>(m_keys.size()));
    for (int index = m_built; index < count; ++index) {
        const QUuid& key = m_keys[index];
        QWidget* row = m_rows.value(key);
        if (!row) {
            row = m_make(index);
            m_rows.insert(key, row);
        } else {
            m_update(row, index);
        }
        m_column->insertWidget(index, row);
        row->show();
    }
    m_built = std::max(m_built, count);
    // Deferred, so the scroll bar's range takes in the new rows before it is measured.
    QTimer::singleShot(0, this, &LazyRowList::buildMoreIfNeeded);
}

void LazyRowList::buildMoreIfNeeded() {
    if (m_built >= m_keys.size() || !isVisible()) {
        return;
    }
    const QScrollBar* bar = verticalScrollBar();
    // Less than a screen left below what is shown: make the next rows.
    if (bar->maximum() - bar->value() < viewport()->height()) {
        append(m_built + batchSize);
    }
}
