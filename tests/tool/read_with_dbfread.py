"""Prints every record of a table as an independent reader sees it.

One line a record: '*' for a deleted record or a blank, then the columns as
NAME=value joined by '|'. Records in use come first, then the deleted ones.
"""
import sys

import dbfread

table = dbfread.DBF(sys.argv[1], encoding="latin-1", load=True)
for mark, records in ((" ", table.records), ("*", table.deleted)):
    for record in records:
        print(mark + "|".join("%s=%s" % (k, repr(v) if isinstance(v, str) else v) for k, v in record.items()))
