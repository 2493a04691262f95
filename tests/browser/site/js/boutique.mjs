// The shop's script: a module that imports another, reads the shop's own data and asks before
// an order is placed.
import { accueil } from './textes.mjs';

document.getElementById('module').textContent = accueil;

fetch('data/produits.json')
  .then((answer) => answer.json())
  .then((data) => { document.getElementById('produits').textContent = data.produits.join(', '); })
  .catch((error) => { document.getElementById('produits').textContent = `échec : ${error}`; });

document.getElementById('commander').addEventListener('click', () => {
  document.getElementById('commande').textContent = window.confirm('Confirmer la commande ?') ? 'confirmée' : 'annulée';
});
