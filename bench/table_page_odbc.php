<?php
// The table page of bench/table_page.sh as a PHP author writes it, through PHP's ODBC
// extension and the data source "Default": the first N rows of the item table (rows=N of the
// query string), the values HTML-escaped as the other programs escape them, the price with two
// decimals. No line end follows the page: the file ends inside its last PHP block.
ini_set('default_charset', '');  // "Content-type: text/html", as the other programs send it
$rows = (int) ($_GET['rows'] ?? 0);
$db = odbc_connect('Default', '', '');
$result = odbc_exec($db, "SELECT id, name, price, note FROM item ORDER BY id LIMIT $rows");
function h($value) { return htmlspecialchars((string) $value, ENT_COMPAT | ENT_SUBSTITUTE); }
?>
<HTML><HEAD><TITLE>Items</TITLE></HEAD>
<BODY>


<TABLE>
<?php while ($row = odbc_fetch_array($result)): ?>
<TR><TD><?= h($row['id']) ?></TD><TD><?= h($row['name']) ?></TD><TD><?= sprintf('%.2f', (float) $row['price']) ?></TD><TD><?= h($row['note']) ?></TD></TR>
<?php endwhile; ?>
</TABLE>
</BODY></HTML><?php
