/*
 * Starts every row as not done; a negative count gives none.
 */
#include "donerows.h"

DoneRows::DoneRows(int rows)
    : m_rows(rows > 0 ? rows : 0)
    , m_done(new std::atomic<unsigned char>[static_cast<std::size_t>(m_rows)]())
{
}
