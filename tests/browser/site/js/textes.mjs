export const accueil = 'Bienvenue dans la boutique';
